/*
 * Turns tables into CSV, tab-separated text or export files, and builds those tables from JSON or
 * from tree nodes. A Table carries its rows as cells, or as node ids with a copied tree;
 * for_each_row spares the text writers the difference. text_form writes rows through append_fields
 * into TextPieces, whose pieces are either joined or passed on as they are. export_to_path checks
 * the path and makes the folder, then write_export_file builds the whole content before the target
 * is written.
 */
#include "core/views/export.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/test_hooks.h"
#include "core/frame/wtf8.h"
#include "core/index/categories.h"
#include "core/index/tree_ops.h"
#include "core/os/entries.h"
#include "core/os/export_file.h"
#include "core/os/fs.h"
#include "core/os/local_time.h"
#include "core/os/volumes.h"
#include "core/views/report.h"
#include "core/views/xlsx.h"

namespace kv {

namespace {

constexpr const char* kCellError = "data did not match any variant of untagged enum Cell";

// Takes a text or a whole number that is not negative. The second number test is for values stored
// as signed though not below zero; -1, 1.5, true and null all get the one error text.
std::expected<Cell, std::string> cell_from_json(const json& v) {
  if (v.is_string()) return Cell{v.get<std::string>()};
  if (v.is_number_unsigned()) return Cell{v.get<uint64_t>()};
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return Cell{v.get<uint64_t>()};
  return std::unexpected(std::string(kCellError));
}

std::expected<ColumnKind, std::string> kind_from_json(const json& v) {
  static constexpr std::pair<const char*, ColumnKind> kinds[] = {{"text", ColumnKind::Text},
                                                                 {"bytes", ColumnKind::Bytes},
                                                                 {"count", ColumnKind::Count},
                                                                 {"date", ColumnKind::Date}};
  if (v.is_string())
    for (const auto& [name, kind] : kinds)
      if (v.get_ref<const std::string&>() == name) return kind;
  return std::unexpected(
      std::string("unknown variant, expected one of `text`, `bytes`, `count`, `date`"));
}

// Null means the key is absent; a key holding JSON null still gives a pointer. It points into obj,
// which must outlive it.
const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A spreadsheet reads a text that opens with one of these as a formula (or, for a tab or a
// carriage return, lets an importer shift it into one); the leading apostrophe keeps it text.
bool opens_as_formula(std::string_view t) {
  return !t.empty() && std::string_view("=+-@\t\r").find(t.front()) != std::string_view::npos;
}

// Appends one cell with as many fields as expand_columns gives its column headings: three for
// Bytes, one otherwise. The two must change together.
void append_fields(std::string& out, const Column& col, const Cell& cell, bool csv, char sep) {
  switch (col.kind) {
    case ColumnKind::Text: {
      std::string t = cell_text(cell);
      // Runs before the quoting and before tabs are replaced, so a leading tab is still seen. The
      // text =A1 becomes '=A1.
      if (std::holds_alternative<std::string>(cell) && opens_as_formula(t)) t.insert(0, 1, '\'');
      if (csv) {
        out += csv_field(t);
      } else {
        // Tab-separated text gets no quoting, so a tab or line break inside a cell would split it;
        // each becomes a space.
        std::replace_if(
            t.begin(), t.end(), [](char ch) { return ch == '\t' || ch == '\r' || ch == '\n'; },
            ' ');
        out += t;
      }
      break;
    }
    case ColumnKind::Bytes: {
      // A cell that is not a number counts as 0 here and for Count, while a Date cell stays empty.
      // 1536 gives 1.5, KB and 1536; 500 gives 500, B and 500.
      const uint64_t n = cell_number(cell).value_or(0);
      const std::string digits = std::to_string(n);
      if (n <= 1023) {
        out += digits + sep + "B" + sep + digits;
      } else {
        SizeUnit s = size_unit(n);
        out += size_value_text(s) + sep + s.unit + sep + digits;
      }
      break;
    }
    case ColumnKind::Count:
      out += std::to_string(cell_number(cell).value_or(0));
      break;
    case ColumnKind::Date:
      if (auto n = cell_number(cell)) out += date_cell_text(*n);
      break;
  }
}

std::vector<std::string> text_form(const Table& table, bool csv) {
  const char sep = csv ? ',' : '\t';
  TextPieces out;
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; tab-separated text
  // goes without it.
  if (csv) out.tail() = "\xEF\xBB\xBF";
  bool first = true;
  for (const std::string& h : expand_columns(table.columns)) {
    if (!first) out.tail() += sep;
    first = false;
    out.tail() += csv ? csv_field(h) : h;
  }
  out.tail() += "\r\n";
  for_each_row(table, [&](const std::vector<Cell>& row) {
    // Cells beyond the last column are dropped, and a short row is written short, not padded.
    const size_t n = std::min(row.size(), table.columns.size());
    // Fetched anew for each row, since roll may add a piece. Rolling only after the line end keeps
    // a row within one piece.
    std::string& o = out.tail();
    for (size_t i = 0; i < n; ++i) {
      if (i) o += sep;
      append_fields(o, table.columns[i], row[i], csv, sep);
    }
    o += "\r\n";
    out.roll();
  });
  return out.take();
}

}  // namespace

// Stops at the first thing wrong and returns its text, so a table is built whole or not at all.
// Keys other than those read are ignored, and a row's length is not compared with the number of
// columns; text_form copes with a mismatch.
std::expected<Table, std::string> table_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type, expected struct Table"));
  const json* title = field(v, "title");
  const json* columns = field(v, "columns");
  const json* rows = field(v, "rows");
  if (!title) return std::unexpected(std::string("missing field `title`"));
  if (!columns) return std::unexpected(std::string("missing field `columns`"));
  if (!rows) return std::unexpected(std::string("missing field `rows`"));
  if (!title->is_string())
    return std::unexpected(std::string("invalid type for `title`, expected a string"));
  if (!columns->is_array() || !rows->is_array())
    return std::unexpected(std::string("invalid type, expected a sequence"));
  Table t;
  t.title = title->get<std::string>();
  for (const json& c : *columns) {
    if (!c.is_object()) return std::unexpected(std::string("invalid type, expected struct Column"));
    const json* name = field(c, "name");
    const json* kind = field(c, "kind");
    if (!name) return std::unexpected(std::string("missing field `name`"));
    if (!kind) return std::unexpected(std::string("missing field `kind`"));
    if (!name->is_string())
      return std::unexpected(std::string("invalid type for `name`, expected a string"));
    auto k = kind_from_json(*kind);
    if (!k) return std::unexpected(k.error());
    t.columns.push_back(Column{name->get<std::string>(), *k});
  }
  t.rows.reserve(rows->size());
  for (const json& r : *rows) {
    if (!r.is_array()) return std::unexpected(std::string("invalid type, expected a sequence"));
    std::vector<Cell> cells;
    cells.reserve(r.size());
    for (const json& c : r) {
      auto cell = cell_from_json(c);
      if (!cell) return std::unexpected(cell.error());
      cells.push_back(std::move(*cell));
    }
    t.rows.push_back(std::move(cells));
  }
  return t;
}

std::optional<uint64_t> cell_number(const Cell& c) {
  if (const auto* n = std::get_if<uint64_t>(&c)) return *n;
  std::string_view s = std::get<std::string>(c);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. For
    // 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, which just fits;
    // with d = 6 the bound is one lower and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string cell_text(const Cell& c) {
  if (const auto* n = std::get_if<uint64_t>(&c)) return std::to_string(*n);
  return std::get<std::string>(c);
}

// From 1024 bytes on, the value is divided by 1024 until it is below 1024 or the unit is PB. There
// is no larger unit, so the value in PB can itself pass 1024.
SizeUnit size_unit(uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  if (bytes <= 1023) return {static_cast<double>(bytes), "B"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t u = 1;
  while (value >= 1024.0 && u < 5) {
    value /= 1024.0;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  // 1048575 bytes is just under 1024 KB and would print as 1024.0 KB; it moves up to 1.0 MB
  // instead.
  if (std::string_view(buf) == "1024.0" && u < 5) {
    value /= 1024.0;
    ++u;
  }
  // Rounds halves away from zero before any text is made from the value: 1280 bytes is 1.25 KB,
  // stored as 1.3.
  value = std::round(value * 10.0) / 10.0;
  return {value, units[u]};
}

std::string size_value_text(const SizeUnit& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", s.value);
  return buf;
}

std::string size_text(uint64_t bytes) {
  if (bytes <= 1023) return std::to_string(bytes) + " B";
  SizeUnit s = size_unit(bytes);
  return decimal_text(s.value) + " " + s.unit;
}

// The day comes first in Spanish, the year first in Chinese, Japanese and Korean, and the month
// first otherwise. The 48 bytes hold even three five-digit numbers, the longest a uint16_t allows.
std::string date_text(uint16_t year, uint16_t month, uint16_t day) {
  char buf[48];
  switch (current_language()) {
    case Language::ZhTw:
    case Language::ZhCn:
    case Language::Ja:
      std::snprintf(buf, sizeof buf, "%u/%02u/%02u", unsigned{year}, unsigned{month},
                    unsigned{day});
      break;
    case Language::Ko:
      std::snprintf(buf, sizeof buf, "%u. %02u. %02u.", unsigned{year}, unsigned{month},
                    unsigned{day});
      break;
    case Language::Es:
      std::snprintf(buf, sizeof buf, "%02u/%02u/%u", unsigned{day}, unsigned{month},
                    unsigned{year});
      break;
    default:
      std::snprintf(buf, sizeof buf, "%02u/%02u/%u", unsigned{month}, unsigned{day},
                    unsigned{year});
      break;
  }
  return buf;
}

std::string date_cell_text(uint64_t seconds) {
  // Zero gives an empty cell rather than the epoch's day. A time that local_date_of cannot convert
  // prints the default LocalDate.
  if (seconds == 0) return {};
  os::LocalDate d = os::local_date_of(seconds).value_or(os::LocalDate{});
  return date_text(d.year, d.month, d.day);
}

std::vector<std::string> expand_columns(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  for (const Column& c : columns) {
    out.push_back(c.name);
    // The order is value, unit, exact byte count, the same in which append_fields writes them.
    if (c.kind == ColumnKind::Bytes) {
      out.push_back(translate("exp.unit"));
      out.push_back(translate("exp.bytesCol", {{"name", c.name}}));
    }
  }
  return out;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of("\",\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char ch : text) {
    // A quote inside the field is doubled: say "hi" becomes "say ""hi""".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

namespace {
constexpr size_t kPieceBytes = 1 << 20;

std::string join(const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : parts) out += p;
  return out;
}

// A long list whose rows' texts would outweigh a copy of the nodes and names keeps the copy.
bool rows_outweigh_copy(const Tree& tree, size_t rows) {
  // A row is reckoned at 256 bytes, so 10000 rows count as 2560000 and the copy is chosen only
  // when nodes and names together take less. Below 4096 rows it is never chosen.
  return rows >= 4096 && rows * 256 > tree.nodes.size() * sizeof(Node) + tree.names.size();
}

// Fills row with six cells in the column order of node_table_texts. The tree is passed apart from
// texts because rows_table also calls this with a NodeRows whose own tree was not filled. The
// cleared vector keeps its capacity for the next node.
std::vector<Cell>& node_row(const Tree& tree, NodeId id, const NodeRows& texts,
                            std::vector<Cell>& row) {
  const Node& n = tree.node(id);
  row.clear();
  row.emplace_back(node_name_text(tree, id));
  row.emplace_back(n.is_dir() ? texts.folder_text : texts.category_texts[n.category()]);
  row.emplace_back(n.size);
  row.emplace_back(n.is_dir() ? uint64_t{n.files} : uint64_t{1});
  row.emplace_back(uint64_t{n.mtime});
  row.emplace_back(full_path(tree, id));
  return row;
}
}  // namespace

// The first piece grows as needed, so a short text (a few copied rows) costs no megabyte.
TextPieces::TextPieces() { parts_.emplace_back(); }

// Starts a new piece once the last has reached 1 MiB. The extra 65536 bytes leave room for the row
// that crosses the limit, so that row need not move the whole piece.
void TextPieces::roll() {
  if (parts_.back().size() < kPieceBytes) return;
  parts_.emplace_back();
  parts_.back().reserve(kPieceBytes + 65536);
}

size_t TextPieces::size() const {
  size_t n = 0;
  for (const auto& p : parts_) n += p.size();
  return n;
}

std::string TextPieces::joined() const { return join(parts_); }

size_t row_count(const Table& table) {
  return table.rows.size() + (table.node_rows ? table.node_rows->ids.size() : 0);
}

// Stored rows come first, then the rows made from node ids. Those share one vector that the next
// node overwrites, so fn must copy what it wants to keep.
void for_each_row(const Table& table, const std::function<void(const std::vector<Cell>&)>& fn) {
  for (const auto& row : table.rows) fn(row);
  if (!table.node_rows) return;
  std::vector<Cell> row;
  row.reserve(6);
  const NodeRows& nr = *table.node_rows;
  for (NodeId id : nr.ids) fn(node_row(nr.tree, id, nr, row));
}

std::string csv_bytes(const Table& table) { return join(text_form(table, true)); }
std::vector<std::string> csv_pieces(const Table& table) { return text_form(table, true); }
std::string tsv_text(const Table& table) { return join(text_form(table, false)); }

// Gathers the headings and type names up front, so that rows_table and node_row make no translate
// calls of their own.
NodeTableTexts node_table_texts() {
  NodeTableTexts t;
  t.columns = {
      {translate("col.name"), ColumnKind::Text},     {translate("col.type"), ColumnKind::Text},
      {translate("col.size"), ColumnKind::Bytes},    {translate("col.files"), ColumnKind::Count},
      {translate("col.modified"), ColumnKind::Date}, {translate("col.path"), ColumnKind::Text}};
  t.folder_text = translate("common.folder");
  for (uint8_t c = 0; c < 10; ++c) t.category_texts[c] = translate(category_key(c));
  return t;
}

Table rows_table(const Tree& tree, const std::vector<NodeId>& ids, std::string title,
                 const NodeTableTexts& texts) {
  Table t;
  t.title = std::move(title);
  t.columns = texts.columns;
  auto nr = std::make_shared<NodeRows>();
  nr->folder_text = texts.folder_text;
  nr->category_texts = texts.category_texts;
  if (rows_outweigh_copy(tree, ids.size())) {
    // The node array is copied whole so that the ids still point at the same nodes, and the table
    // no longer refers to the caller's tree.
    nr->tree.nodes = tree.nodes;
    nr->tree.names = tree.names;
    nr->ids = ids;
    t.node_rows = std::move(nr);
    return t;
  }
  // A short list holds its rows as text, without a copy of the tree.
  t.rows.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) node_row(tree, ids[i], *nr, t.rows[i]);
  return t;
}

Table list_table(const Tree& tree, NodeId folder, const NodeTableTexts& texts) {
  const Node& f = tree.node(folder);
  std::vector<NodeId> ids;
  // Children lie next to each other from first_child on; those no longer live are left out.
  if (f.first_child != kNoNode)
    for (uint32_t j = 0; j < f.child_count; ++j)
      if (tree.node(f.first_child + j).is_live()) ids.push_back(f.first_child + j);
  // Largest first by apparent size, whatever measure a page shows; equal sizes stay in child
  // order.
  std::stable_sort(ids.begin(), ids.end(),
                   [&](NodeId a, NodeId b) { return tree.node(a).size > tree.node(b).size; });
  const std::string name = node_name_text(tree, folder);
  // The title is the last part of the name: with '/' as separator, /srv/data/ gives data. A name
  // of separators only trims to nothing and is used whole.
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.back() == kNativeStyle.sep) trimmed.remove_suffix(1);
  if (auto cut = trimmed.rfind(kNativeStyle.sep); cut != std::string_view::npos)
    trimmed.remove_prefix(cut + 1);
  return rows_table(tree, ids, trimmed.empty() ? name : std::string(trimmed), texts);
}

const char* export_format_log_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Xlsx:
      return "Xlsx";
    case ExportFormat::Csv:
      return "Csv";
    case ExportFormat::Html:
      return "Html";
  }
  return "";
}

std::string export_error_text(const std::string& path, const os::OsError& error) {
  const std::string shown = lossy_utf8(path);
  const std::string parent = std::filesystem::path(path).parent_path().string();
  switch (os::classify_write_error(error.code)) {
    case os::WriteFailure::NoDir:
      return translate("exp.e.noDir", {{"path", lossy_utf8(parent)}});
    case os::WriteFailure::Denied:
      return translate("exp.e.denied", {{"shown", shown}});
    case os::WriteFailure::Busy:
      return translate("exp.e.busy", {{"shown", shown}});
    case os::WriteFailure::Full: {
      // The text brings its own leading space, so the message has no gap when the free space
      // cannot be found.
      std::string free;
      if (!parent.empty())
        if (auto bytes = os::free_bytes(parent))
          free = " " + translate("exp.e.freeLeft", {{"size", size_text(*bytes)}});
      return translate(
          "exp.e.full",
          {{"drive", lossy_utf8(os::drive_root_of(path))}, {"shown", shown}, {"free", free}});
    }
    case os::WriteFailure::Other:
      break;
  }
  return translate("exp.e.other",
                   {{"shown", shown}, {"e", error.text}, {"code", std::to_string(error.code)}});
}

// Builds all pieces before the target is written, so a failed build leaves an existing file as it
// was. Html needs a report; the other formats ignore it.
std::expected<void, std::string> write_export_file(ExportFormat format, const Table& table,
                                                   const ReportData* report,
                                                   const std::string& path) {
  if (auto hook = test_hook("KORVANTEL_TEST_DISK_FULL"); hook && !hook->empty())
    return std::unexpected(export_error_text(path, os::disk_full_error()));
  std::vector<std::string> pieces;
  switch (format) {
    case ExportFormat::Csv:
      pieces = csv_pieces(table);
      break;
    case ExportFormat::Xlsx: {
      auto x = xlsx_pieces(table);
      if (!x) return std::unexpected(x.error());
      pieces = std::move(*x);
      break;
    }
    case ExportFormat::Html:
      if (!report) return std::unexpected(translate("err.notScanned"));
      pieces.push_back(report_html(*report, table));
      break;
  }
  // The views point into pieces, which must stay unchanged until the write returns.
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  if (auto w = os::write_export_target(path, views); !w) {
    if (w.error().not_file)
      return std::unexpected(translate("exp.e.notFile", {{"shown", lossy_utf8(path)}}));
    return std::unexpected(export_error_text(path, w.error().error));
  }
  return {};
}

// Judges the text alone, without asking the file system. A path ending in a separator is refused
// as it names no file, and where '/' is also a separator so is one like C:a, which is relative to
// the drive's current folder.
bool is_full_file_path(std::string_view path, const PathStyle& style) {
  auto is_sep = [&](char c) { return c == style.sep || (style.slash_is_sep && c == '/'); };
  if (path.empty() || is_sep(path.back())) return false;
  size_t start;
  if (style.slash_is_sep) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && is_sep(path[2]);
    const bool share = path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]);
    if (!drive && !share) return false;
    start = drive ? 3 : 2;
  } else {
    if (!is_sep(path.front())) return false;
    start = 1;
  }
  // A ".." reaches out of the folder the path seems to name.
  while (start <= path.size()) {
    // Only a whole part equal to .. is refused: /a/../b fails and /a..b passes. The last part is
    // checked too, after which start passes the size and ends the loop.
    size_t end = start;
    while (end < path.size() && !is_sep(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> export_to_path(ExportFormat format, const Table& table,
                                                const ReportData* report, const std::string& path) {
  // A relative path would land wherever the program happens to run.
  if (!is_full_file_path(path, kNativeStyle))
    return std::unexpected(translate("exp.e.notFull", {{"shown", lossy_utf8(path)}}));
  // Folders are made only once the path has passed the check, so a refused path creates nothing.
  // They stay in place if the write then fails.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty())
    if (auto made = os::create_directories(parent); !made)
      return std::unexpected(translate("err.mkdir", {{"e", made.error().text}}));
  return write_export_file(format, table, report, path);
}

}  // namespace kv
