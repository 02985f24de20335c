/*
 * Turns a table into the bytes of a one-sheet .xlsx workbook. xlsx_pieces checks the sheet limits,
 * reads the rows once to fit the column widths, and gives xlsx_package a callback that reads them
 * a second time as typed cells. xlsx_package writes the XML parts and zip_stored frames them as an
 * archive without compression. The bytes travel as a list of strings that are moved from step to
 * step; only xlsx_bytes joins them. A cell's style number is a position in the cellXfs list of the
 * styles part, so the two must change together.
 */
#include "core/views/xlsx.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>

#include "core/frame/i18n.h"
#include "core/os/local_time.h"

namespace kv {

namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// Code points of UTF-8 text, each with its byte range.
template <class Fn>
void each_code_point(std::string_view s, Fn fn) {
  // A byte that cannot lead a sequence, or a sequence cut off by the end of the text, advances by
  // one byte. So the loop ends on malformed input too, and the ranges given to fn join up to the
  // input again.
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // The mask keeps the payload bits of the lead byte. For the three bytes E2 82 AC it is 0x0F,
    // which leaves 0x2; the two following bytes add six bits each and give 0x20AC.
    uint32_t cp = n == 1 ? b : (b & (0x7F >> n));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    fn(cp, s.substr(i, n));
    i += n;
  }
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  each_code_point(s, [&](uint32_t, std::string_view) { ++n; });
  return n;
}

std::string number_text(double v) {
  // Fixed notation prints the shortest digits that read back as the same double, without an
  // exponent and regardless of the locale. The largest double alone has 309 digits before the
  // point, hence the roomy buffer.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string width_text(double w) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", w);
  return buf;
}

// Low byte first, as ZIP stores its numbers: 0x0021 goes out as 21 00. Bits above the sixteenth
// are dropped, so callers check ranges beforehand.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

SheetCell text_cell(std::string t, uint8_t style) {
  return SheetCell{SheetCell::Text, std::move(t), 0, style};
}
SheetCell number_cell(double v, uint8_t style) {
  return SheetCell{SheetCell::Number, {}, v, style};
}

// Days since 1 January 1970 in the Gregorian calendar. Years are counted from 1 March, which puts
// the leap day at the very end of a year, and are grouped in eras of 400 years with 146097 days
// each.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the March before, so 1 January 1970 is
  // worked out in year 1969.
  y -= m <= 2;
  // Integer division rounds towards zero; the shift by 399 makes it round down for negative years,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Month lengths from March on follow a pattern that this integer formula reproduces: 1 March
  // gives 0 and 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string too_big() { return translate("exp.e.tooBig"); }

}  // namespace

double excel_serial(uint64_t seconds) {
  os::LocalDate d = os::local_date_of(seconds).value_or(os::LocalDate{});
  // 25569 is the serial of 1 January 1970 in Excel's 1900 date system.
  const int64_t days = days_from_civil(d.year, d.month, d.day) + 25569;
  // The time of day becomes a fraction of 1440 minutes, and seconds are left out. Noon on 2
  // January 1970 local time gives 1 + 25569 + 0.5 = 25570.5.
  return static_cast<double>(days) + (d.hour * 60.0 + d.minute) / 1440.0;
}

// Serves both attribute values and element text, so the double quote is escaped as well. An
// apostrophe passes unchanged, which xlsx_package counts on when it doubles apostrophes in the
// escaped sheet name.
std::string xlsx_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](uint32_t cp, std::string_view bytes) {
    switch (cp) {
      case '"':
        out += "&quot;";
        return;
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      default:
        break;
    }
    // XML 1.0 has no way to write these control characters, not even as a reference, and one of
    // them would make the whole part unreadable. They are dropped; tab, line feed and carriage
    // return stay.
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return;
    // XML allows neither noncharacter, and a Linux file name can hold both.
    if (cp == 0xFFFE || cp == 0xFFFF) return;
    out += bytes;
  });
  return out;
}

// Takes a zero-based index: 0 gives A, 25 gives Z, 26 gives AA and 16383, the last column of a
// sheet, gives XFD.
std::string column_letters(uint64_t index) {
  std::string s;
  uint64_t n = index + 1;
  while (n > 0) {
    // The letters have no zero digit, so each round first steps down by one. For index 26, n is
    // 27, then 26, which yields A and leaves 1; that becomes 0 and yields the second A.
    --n;
    s.insert(s.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return s;
}

// Keeps to Excel's rules for sheet names: at most 31 characters and none of the listed signs.
// "a/b:c" becomes "abc", and a title with nothing left but white space gets the translated default
// name.
std::string sheet_name(std::string_view title) {
  std::string out;
  size_t kept = 0;
  each_code_point(title, [&](uint32_t cp, std::string_view bytes) {
    // The walk cannot be stopped from in here, so the code points after the limit are passed over.
    // Dropped signs do not count towards the 31.
    if (kept >= 31) return;
    if (cp == '[' || cp == ']' || cp == ':' || cp == '*' || cp == '?' || cp == '/' || cp == '\\' ||
        cp == '\'')
      return;
    out += bytes;
    ++kept;
  });
  if (out.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return translate("exp.sheet");
  return out;
}

// Lays out each entry as a local header followed by its data, gathers the matching directory
// records on the side, and ends with those records and the closing record. Entries are taken by
// value so that their pieces can be moved into the result.
std::expected<std::vector<std::string>, std::string> zip_stored(
    std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  std::vector<std::string> out;
  std::string central;
  uint64_t offset = 0;
  for (auto& [name, data] : entries) {
    uint64_t len = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const std::string& piece : data) {
      len += piece.size();
      crc =
          crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    }
    // 30 is the fixed part of a local header. The test stands before the casts below, which would
    // otherwise silently cut a length or offset to 32 bits.
    if (offset + 30 + name.size() + len > 0xFFFFFFFFull) return std::unexpected(too_big());
    std::string local = "PK\x03\x04";
    // These are the needed version 2.0, no flags, method 0 for stored data, and a fixed time and
    // date, 1 January 1980. With no clock involved, the same entries give the same bytes.
    put16(local, 20);
    put16(local, 0);
    put16(local, 0);
    put16(local, 0);
    put16(local, 0x0021);
    put32(local, static_cast<uint32_t>(crc));
    // The compressed and the plain size are equal because the data is stored as it is.
    put32(local, static_cast<uint32_t>(len));
    put32(local, static_cast<uint32_t>(len));
    put16(local, static_cast<uint32_t>(name.size()));
    put16(local, 0);
    local += name;
    // The directory record repeats the values of the local header, and the two must agree. It adds
    // the place where that header begins.
    central += "PK\x01\x02";
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x0021);
    put32(central, static_cast<uint32_t>(crc));
    put32(central, static_cast<uint32_t>(len));
    put32(central, static_cast<uint32_t>(len));
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    // Still the start of this entry's local header; offset may move on only after this record has
    // taken it.
    put32(central, static_cast<uint32_t>(offset));
    central += name;
    offset += local.size() + len;
    out.push_back(std::move(local));
    // Only the strings are moved out. The entries vector keeps its length, which the closing
    // record needs.
    for (std::string& piece : data) out.push_back(std::move(piece));
  }
  // 22 is the size of the closing record without a comment, and its entry counts are 16-bit
  // fields.
  if (offset + central.size() + 22 > 0xFFFFFFFFull || entries.size() > 0xFFFF)
    return std::unexpected(too_big());
  // Taken before the closing record is appended to the same string, because the stored size covers
  // the directory records alone.
  const auto cd_size = static_cast<uint32_t>(central.size());
  central += "PK\x05\x06";
  put16(central, 0);
  put16(central, 0);
  put16(central, static_cast<uint32_t>(entries.size()));
  put16(central, static_cast<uint32_t>(entries.size()));
  put32(central, cd_size);
  // After the loop, offset is the length of everything before the directory, and so its starting
  // position.
  put32(central, static_cast<uint32_t>(offset));
  put16(central, 0);
  out.push_back(std::move(central));
  return out;
}

// The range is written ahead of the rows, so row_total and widest must already describe what
// each_row will deliver, header included. Three rows with at most five cells give A1:E3; a sheet
// with nothing in it still gets the valid range A1:A1.
std::expected<std::vector<std::string>, std::string> xlsx_package(
    const std::string& sheet, size_t row_total, size_t widest,
    const std::function<void(const RowSink&)>& each_row, const std::vector<double>& widths) {
  const std::string last_col = widest ? column_letters(widest - 1) : "A";
  const std::string last_row = std::to_string(std::max<size_t>(row_total, 1));
  const std::string range = "A1:" + last_col + last_row;
  const std::string esc = xlsx_escape(sheet);

  // The part names here must match the entry names added at the end of this function, or a reader
  // will not find the type of a part.
  std::string types =
      std::string(kDecl) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "</Types>";
  std::string rels = std::string(kDecl) + "<Relationships xmlns=\"" + kPkgRel + "\">" +
                     "<Relationship Id=\"rId1\" Type=\"" + kRel +
                     "/officeDocument\" Target=\"xl/workbook.xml\"/>" +
                     "<Relationship Id=\"rId2\" Type=\"" + kRel +
                     "/extended-properties\" Target=\"docProps/app.xml\"/>" + "</Relationships>";
  std::string app =
      std::string(kDecl) +
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Korvantel</Application></Properties>";
  // Inside a quoted sheet name in a formula, an apostrophe is written twice.
  std::string quoted;
  for (char ch : esc) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  // The hidden name _xlnm._FilterDatabase covers the same range as the autoFilter element at the
  // end of the sheet; both come from last_col and last_row.
  std::string workbook =
      std::string(kDecl) + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
      "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"" + esc +
      "\" sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames><definedName "
      "name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">'" +
      quoted + "'!$A$1:$" + last_col + "$" + last_row + "</definedName></definedNames></workbook>";
  // rId1 is the id that the sheet element of the workbook part refers to, so the two must stay
  // equal.
  std::string wb_rels = std::string(kDecl) + "<Relationships xmlns=\"" + kPkgRel + "\">" +
                        "<Relationship Id=\"rId1\" Type=\"" + kRel +
                        "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" +
                        "<Relationship Id=\"rId2\" Type=\"" + kRel +
                        "/styles\" Target=\"styles.xml\"/>" + "</Relationships>";
  const std::string font = "<sz val=\"11\"/><name val=\"Microsoft JhengHei\"/><family val=\"2\"/>";
  // Cells pick a cellXfs entry by position: 0 plain, 1 the bold, filled and centred header, 2 one
  // decimal, 3 whole numbers with grouped thousands, 4 the date, 5 centred text. Inserting an
  // entry in the middle would restyle existing cells, and the count attributes must follow a
  // change.
  std::string styles =
      std::string(kDecl) + "<styleSheet xmlns=\"" + kMain + "\">\n" +
      "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.0\"/><numFmt numFmtId=\"165\" "
      "formatCode=\"yyyy/mm/dd\"/></numFmts>\n" +
      "<fonts count=\"2\"><font>" + font + "</font><font><b/>" + font + "</font></fonts>\n" +
      "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
      "patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\"><fgColor "
      "rgb=\"FFE9E8E3\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>\n" +
      "<borders "
      "count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>\n" +
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs>\n" +
      "<cellXfs count=\"6\">\n" +
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n" +
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" "
      "applyFill=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>\n" +
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>\n" +
      "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>\n" +
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>\n" +
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
      "<alignment horizontal=\"center\"/></xf>\n" +
      "</cellXfs>\n" +
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
      "builtinId=\"0\"/></cellStyles>\n" +
      "</styleSheet>";
  TextPieces ws;
  ws.tail() = std::string(kDecl) + "<worksheet xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
              "\"><dimension ref=\"" + range +
              "\"/><sheetViews><sheetView workbookViewId=\"0\" "
              "tabSelected=\"1\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
              "state=\"frozen\"/></sheetView></sheetViews>";
  if (!widths.empty()) {
    ws.tail() += "<cols>";
    for (size_t i = 0; i < widths.size(); ++i) {
      // Column numbers in this element start at 1, unlike the index given to column_letters. The
      // cols element has to stand before sheetData.
      const std::string n = std::to_string(i + 1);
      ws.tail() += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + width_text(widths[i]) +
                   "\" customWidth=\"1\"/>";
    }
    ws.tail() += "</cols>";
  }
  ws.tail() += "<sheetData>";
  size_t r = 0;
  uint64_t written = 0;
  bool over = false;
  each_row([&](const std::vector<SheetCell>& cells) {
    // Asked for again in each row, because ws.roll() has run since the last one.
    std::string& o = ws.tail();
    const size_t before = o.size();
    const std::string rn = std::to_string(++r);
    if (cells.empty()) {
      // A row without cells still takes its number, so the rows after it keep their places.
      o += "<row r=\"" + rn + "\"/>";
    } else {
      o += "<row r=\"" + rn + "\">";
      for (size_t c = 0; c < cells.size(); ++c) {
        const SheetCell& cell = cells[c];
        o += "<c r=\"" + column_letters(c) + rn + "\" s=\"" + std::to_string(cell.style) + "\"";
        switch (cell.kind) {
          case SheetCell::Empty:
            o += "/>";
            break;
          case SheetCell::Text:
            // Inline strings spare the package a shared string part. The space attribute keeps
            // blanks at the ends of a text, which file names can have.
            o += " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xlsx_escape(cell.text) +
                 "</t></is></c>";
            break;
          case SheetCell::Number:
            o += "><v>" + number_text(cell.number) + "</v></c>";
            break;
        }
      }
      o += "</row>";
    }
    // Counts only what this row added, and must be taken before roll().
    written += o.size() - before;
    // A sink returns nothing and so cannot stop each_row; the flag is looked at once the rows have
    // ended.
    if (written > 0xFFFFFFFFull) over = true;
    ws.roll();
  });
  if (over) return std::unexpected(too_big());
  ws.tail() += "</sheetData><autoFilter ref=\"" + range + "\"/></worksheet>";
  // Built in place: entries of an initializer list would be copied, the sheet with them.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  auto add = [&](const char* name, std::string text) {
    entries.emplace_back(name, std::vector<std::string>{});
    entries.back().second.push_back(std::move(text));
  };
  add("[Content_Types].xml", std::move(types));
  add("_rels/.rels", std::move(rels));
  add("docProps/app.xml", std::move(app));
  add("xl/workbook.xml", std::move(workbook));
  add("xl/_rels/workbook.xml.rels", std::move(wb_rels));
  add("xl/styles.xml", std::move(styles));
  entries.emplace_back("xl/worksheets/sheet1.xml", ws.take());
  return zip_stored(std::move(entries));
}

// The row limit includes the header, so a table may have at most 1048575 rows of its own.
std::expected<std::vector<std::string>, std::string> xlsx_pieces(const Table& table) {
  const std::vector<std::string> headers = expand_columns(table.columns);
  const size_t rows = row_count(table);
  if (rows + 1 > kXlsxMaxRows || headers.size() > kXlsxMaxColumns)
    return std::unexpected(translate("exp.e.tooLarge", {{"rows", std::to_string(rows + 1)},
                                                        {"cols", std::to_string(headers.size())}}));
  std::vector<double> widths;
  std::vector<SheetCell> head;
  for (const std::string& h : headers) {
    // A header of five code points gets width 14; this is the least its column can end up with.
    widths.push_back(2.0 * static_cast<double>(scalar_count(h)) + 4.0);
    head.push_back(text_cell(h, 1));
  }
  size_t widest = head.size();
  // The widths need every text cell before the sheet's first row is written, so the rows are
  // read twice instead of being held as cells.
  for_each_row(table, [&](const std::vector<Cell>& row) {
    // Counts sheet columns, not table columns. A Bytes column takes three of them (value, unit,
    // exact bytes), so in a table of Text, Bytes, Count the count lands at index 4.
    size_t col = 0;
    const size_t n = std::min(row.size(), table.columns.size());
    for (size_t i = 0; i < n; ++i) {
      if (table.columns[i].kind == ColumnKind::Bytes) {
        col += 3;
        continue;
      }
      if (table.columns[i].kind == ColumnKind::Text) {
        // Characters outside ASCII count about double. "report" comes to 2 + 6 × 1.1 = 8.6, and
        // the cap of 80 keeps one long path from stretching the column.
        double w = 2.0;
        each_code_point(cell_text(row[i]),
                        [&](uint32_t cp, std::string_view) { w += cp < 0x80 ? 1.1 : 2.1; });
        w = std::min(w, 80.0);
        if (col < widths.size()) widths[col] = std::max(widths[col], w);
      }
      ++col;
    }
    widest = std::max(widest, col);
  });
  // Translating with an empty name leaves just the fixed words of the exact-bytes header. Headers
  // that end in those words get a width of at least 20. An empty remainder would match each
  // header, so it is skipped.
  std::string suffix = translate("exp.bytesCol", {{"name", ""}});
  const size_t a = suffix.find_first_not_of(" \t");
  const size_t z = suffix.find_last_not_of(" \t");
  suffix = a == std::string::npos ? std::string() : suffix.substr(a, z - a + 1);
  if (!suffix.empty())
    for (size_t i = 0; i < headers.size(); ++i)
      if (headers[i].size() >= suffix.size() &&
          headers[i].compare(headers[i].size() - suffix.size(), suffix.size(), suffix) == 0)
        widths[i] = std::max(widths[i], 20.0);
  // The second reading of the rows. It must expand columns just as the width pass did, or widths
  // and widest would belong to other cells.
  auto each_row = [&](const RowSink& sink) {
    sink(head);
    std::vector<SheetCell> out;
    for_each_row(table, [&](const std::vector<Cell>& row) {
      // One vector serves for all rows, so a sink has to finish with the cells before it returns,
      // as the one in xlsx_package does.
      out.clear();
      const size_t n = std::min(row.size(), table.columns.size());
      for (size_t i = 0; i < n; ++i) {
        const Cell& cell = row[i];
        switch (table.columns[i].kind) {
          case ColumnKind::Bytes: {
            const uint64_t b = cell_number(cell).value_or(0);
            const SizeUnit s = size_unit(b);
            // Below 1024 the value is a whole number of bytes and uses the integer style; from
            // 1024 on it is the scaled value with one decimal. The exact count follows in the
            // third cell, and a missing number counts as 0.
            out.push_back(b < 1024 ? number_cell(static_cast<double>(b), 3)
                                   : number_cell(s.value, 2));
            out.push_back(text_cell(s.unit, 5));
            out.push_back(number_cell(static_cast<double>(b), 3));
            break;
          }
          case ColumnKind::Count:
            out.push_back(number_cell(static_cast<double>(cell_number(cell).value_or(0)), 3));
            break;
          case ColumnKind::Date: {
            const uint64_t secs = cell_number(cell).value_or(0);
            // Zero seconds stands for no date and leaves an empty cell instead of showing 1970.
            out.push_back(secs == 0 ? SheetCell{} : number_cell(excel_serial(secs), 4));
            break;
          }
          case ColumnKind::Text:
            out.push_back(text_cell(cell_text(cell), 0));
            break;
        }
      }
      sink(out);
    });
  };
  return xlsx_package(sheet_name(table.title), rows + 1, widest, each_row, widths);
}

// Adds up the lengths first so that the result is allocated once. Pieces and joined text are both
// held until the return, so large sheets are cheaper through xlsx_pieces.
std::expected<std::string, std::string> xlsx_bytes(const Table& table) {
  auto pieces = xlsx_pieces(table);
  if (!pieces) return std::unexpected(pieces.error());
  size_t n = 0;
  for (const auto& p : *pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : *pieces) out += p;
  return out;
}

}  // namespace kv
