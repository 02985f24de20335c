// The one-sheet workbook of a table: typed cells, a frozen and filtered header, fitted widths,
// packed in a ZIP archive without compression.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/views/export.h"

namespace kv {

inline constexpr uint64_t kXlsxMaxRows = 1048576;
inline constexpr uint64_t kXlsxMaxColumns = 16384;

struct SheetCell {
  enum Kind : uint8_t { Empty, Text, Number } kind = Empty;
  std::string text;
  double number = 0;
  uint8_t style = 0;
};

// The workbook's bytes, or the reason it cannot be one (too many rows or columns for a sheet,
// or an archive past what 32-bit offsets reach).
std::expected<std::string, std::string> xlsx_bytes(const Table& table);
// The same bytes in pieces, as they are written: the sheet is never held in one buffer.
std::expected<std::vector<std::string>, std::string> xlsx_pieces(const Table& table);
std::string sheet_name(std::string_view title);
using RowSink = std::function<void(const std::vector<SheetCell>&)>;
// The package of a sheet whose rows (the header first) `each_row` hands to its sink in order.
std::expected<std::vector<std::string>, std::string> xlsx_package(
    const std::string& sheet, size_t row_total, size_t widest,
    const std::function<void(const RowSink&)>& each_row, const std::vector<double>& widths);
std::expected<std::vector<std::string>, std::string> zip_stored(
    std::vector<std::pair<std::string, std::vector<std::string>>> entries);
std::string xlsx_escape(std::string_view text);
std::string column_letters(uint64_t index);
// The Excel serial of Unix seconds in the machine's time zone.
double excel_serial(uint64_t seconds);

}  // namespace kv
