// The table every export and copy is made of, and its text forms: CSV and clipboard rows.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/frame/json.h"
#include "core/index/tree.h"
#include "core/os/error.h"
#include "core/os/path_style.h"

namespace kv {

enum class ColumnKind : uint8_t { Text = 0, Bytes = 1, Count = 2, Date = 3 };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
};

using Cell = std::variant<uint64_t, std::string>;

// Rows of index nodes made as they are read: for a long list a copy of the nodes and names is
// far smaller than the rows' texts, and it stays valid after the index lock is released.
struct NodeRows {
  Tree tree;  // nodes and names only
  std::vector<NodeId> ids;
  std::string folder_text;
  std::array<std::string, 10> category_texts;
};

struct Table {
  std::string title;
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  std::shared_ptr<const NodeRows> node_rows;  // further rows after `rows`, when set
};
size_t row_count(const Table& table);
// Every row in order; a made row is valid only during the call.
void for_each_row(const Table& table, const std::function<void(const std::vector<Cell>&)>& fn);

// A large text in pieces of about a megabyte: it never needs one buffer grown by doubling, and
// is written as it stands.
class TextPieces {
 public:
  TextPieces();
  std::string& tail() { return parts_.back(); }
  // Starts a new piece once the last one is full; called between records.
  void roll();
  size_t size() const;
  std::vector<std::string> take() { return std::move(parts_); }
  std::string joined() const;

 private:
  std::vector<std::string> parts_;
};

// The `table` argument; the error names what broke the rules.
std::expected<Table, std::string> table_from_json(const json& v);

// A cell as a number (bytes, count and date columns) or as text (text columns).
std::optional<uint64_t> cell_number(const Cell& c);
std::string cell_text(const Cell& c);

struct SizeUnit {
  double value = 0;
  const char* unit = "B";
};
SizeUnit size_unit(uint64_t bytes);
// The value of a size with one decimal and a point, as machine-readable exports write it.
std::string size_value_text(const SizeUnit& s);
std::string size_text(uint64_t bytes);
std::string date_text(uint16_t year, uint16_t month, uint16_t day);
// The date text of a date cell's seconds, in the machine's time zone; empty for 0.
std::string date_cell_text(uint64_t seconds);

std::vector<std::string> expand_columns(const std::vector<Column>& columns);
std::string csv_field(std::string_view text);
// Text cells that a spreadsheet would read as a formula (opening with "=", "+", "-", "@", a tab
// or a carriage return) get a leading apostrophe in both text forms; number cells never do.
std::string csv_bytes(const Table& table);
std::vector<std::string> csv_pieces(const Table& table);
std::string tsv_text(const Table& table);

// The translated texts of the node columns and of their type cells, made before the index lock
// is taken: the first translation of a process reads the whole catalogue.
struct NodeTableTexts {
  std::vector<Column> columns;
  std::string folder_text;
  std::array<std::string, 10> category_texts;
};
NodeTableTexts node_table_texts();

// The six node columns; the caller holds the index lock. A long list keeps a copy of the nodes
// and names in place of its rows.
Table rows_table(const Tree& tree, const std::vector<NodeId>& ids, std::string title,
                 const NodeTableTexts& texts = node_table_texts());
Table list_table(const Tree& tree, NodeId folder, const NodeTableTexts& texts = node_table_texts());

struct ReportData;  // core/views/report.h

enum class ExportFormat : uint8_t { Xlsx = 0, Csv = 1, Html = 2 };
const char* export_format_log_name(ExportFormat f);

// Builds the file's bytes and writes them atomically: a failure leaves any file already at the
// path as it was, and only a regular file (or a link to one) is ever replaced. The message is
// the user's text. The report's figures are given for "html".
std::expected<void, std::string> write_export_file(ExportFormat format, const Table& table,
                                                   const ReportData* report,
                                                   const std::string& path);
// An absolute path that names a file (not a folder) and holds no "..".
bool is_full_file_path(std::string_view path, const PathStyle& style);
// Refuses any other path, creates the missing folders above it, then writes it.
std::expected<void, std::string> export_to_path(ExportFormat format, const Table& table,
                                                const ReportData* report, const std::string& path);
std::string export_error_text(const std::string& path, const os::OsError& error);

}  // namespace kv
