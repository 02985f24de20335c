/*
 * Tests turning a table into an xlsx workbook, and exporting tables to disk when the write may
 * fail. Small helpers for column letters, sheet names and escaping are checked first, then whole
 * workbooks, both as XML text and through outside tools: unzip, xmllint and Python's openpyxl. The
 * export tests compare the target's old content with what is there after a failed write, along
 * with the message shown to the user. The fixture fixes language and time zone, since expected
 * messages and date cells depend on them.
 */
#include "core/views/xlsx.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/os/error.h"
#include "core/views/export.h"
#include "support/temp_env.h"

namespace kv {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the raw status from std::system. Comparing it with 0 is enough for success, but a
// particular exit code has to be taken out with WEXITSTATUS.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class Workbook : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_language(Language::En);
    // Date cells are expected in UTC: 1709814600 must read as 2024-03-07 12:30:00. The tzset call
    // makes the C library pick up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Some literals below are split after a \x escape because the next letter, such as b or c, is also
// a hex digit and would be read as part of the escape.
TEST_F(Workbook, NamesLettersAndEscapes) {
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  // Letters have no zero digit, so A to Z cover 0 to 25 and the two-letter names cover the next
  // 676, from 26 to 701. That is why 702 starts three letters.
  EXPECT_EQ(column_letters(26), "AA");
  EXPECT_EQ(column_letters(29), "AD");
  EXPECT_EQ(column_letters(701), "ZZ");
  EXPECT_EQ(column_letters(702), "AAA");
  // Characters not allowed in a sheet name are dropped, not replaced, and the rest is cut to 31
  // characters. If only blanks remain, the name falls back to Export.
  EXPECT_EQ(sheet_name("Q1: [draft]/final"), "Q1 draftfinal");
  EXPECT_EQ(sheet_name(std::string(40, 'x')), std::string(31, 'x'));
  EXPECT_EQ(sheet_name(" :/ "), "Export");
  EXPECT_EQ(xlsx_escape("a<b&\"c\"'\f\x01\tz"), "a&lt;b&amp;&quot;c&quot;'\tz");
  // The length is given explicitly because a plain literal would end at the zero byte.
  EXPECT_EQ(xlsx_escape(std::string("x\0y", 3)), "xy");
  // U+FFFE and U+FFFF are not XML characters.
  EXPECT_EQ(xlsx_escape("a\xEF\xBF\xBE"
                        "b\xEF\xBF\xBF"
                        "c\xEF\xBF\xBD"),
            "ab"
            "c\xEF\xBF\xBD");
}

TEST_F(Workbook, RefusesWhatASheetCannotHold) {
  Table t{"t", {}, {}};
  // A sheet holds at most 16384 columns, so this is one too many.
  t.columns.assign(16385, Column{"c", ColumnKind::Count});
  auto r = xlsx_bytes(t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  Table rows{"t", {{"c", ColumnKind::Count}}, {}};
  // The header takes one of the 1048576 rows a sheet can hold. This many data rows is thus one too
  // many, and removing one fills the sheet exactly.
  rows.rows.assign(1048576, {uint64_t{1}});
  EXPECT_FALSE(xlsx_bytes(rows));
  rows.rows.pop_back();
  EXPECT_TRUE(xlsx_bytes(rows));
}

TEST_F(Workbook, OpensInReadersWithItsCellsFormatsPaneAndFilter) {
  kvtest::TempEnv env;
  // The Bytes column spreads over three sheet columns, value, unit and exact bytes, so four
  // columns become six, A to F. With the header and four rows that gives A1:F5. The third row is
  // shorter than the header and the fourth has a cell too many, which must not widen the sheet.
  Table t{"Q1: [draft]",
          {{"Name", ColumnKind::Text},
           {"Size", ColumnKind::Bytes},
           {"Files", ColumnKind::Count},
           {"Modified", ColumnKind::Date}},
          {{std::string("tenletters"), uint64_t{1536}, uint64_t{3}, uint64_t{1709814600}},
           {std::string("a<b&c"), std::string("12a"), std::string("+42"), uint64_t{0}},
           {std::string(200, 'w'), uint64_t{1023}},
           {std::string("x"), uint64_t{1048575}, uint64_t{1}, uint64_t{1}, std::string("extra")}}};
  auto bytes = xlsx_bytes(t);
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string file = dir + "/t.xlsx";
  std::ofstream(file, std::ios::binary) << *bytes;
  ASSERT_EQ(run("unzip -tq '" + file + "' >/dev/null"), 0);
  ASSERT_EQ(run("cd '" + dir +
                "' && unzip -oq t.xlsx -d parts && xmllint --noout "
                "'parts/[Content_Types].xml' parts/_rels/.rels parts/docProps/app.xml "
                "parts/xl/workbook.xml parts/xl/_rels/workbook.xml.rels parts/xl/styles.xml "
                "parts/xl/worksheets/sheet1.xml"),
            0);
  const std::string sheet = read_all(dir + "/parts/xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<dimension ref=\"A1:F5\"/>"), std::string::npos);
  // The 200-letter name would ask for far more, so this shows the width stopping at 80.
  EXPECT_NE(sheet.find("<col min=\"1\" max=\"1\" width=\"80.0\" customWidth=\"1\"/>"),
            std::string::npos);
  EXPECT_NE(sheet.find("<col min=\"4\" max=\"4\" width=\"28.0\" customWidth=\"1\"/>"),
            std::string::npos);
  // 1536 bytes are 1.5 times 1024, hence 1.5 and KB, with the exact number kept beside them.
  EXPECT_NE(sheet.find("<c r=\"B2\" s=\"2\"><v>1.5</v></c><c r=\"C2\" s=\"5\" t=\"inlineStr\"><is>"
                       "<t xml:space=\"preserve\">KB</t></is></c><c r=\"D2\" s=\"3\"><v>1536</v>"),
            std::string::npos);
  // A date of 0 gives an empty cell that keeps its place, not a day in 1970.
  EXPECT_NE(sheet.find("<c r=\"F3\" s=\"0\"/>"), std::string::npos);
  // openpyxl reads what the office suites read.
  const std::string py = dir + "/check.py";
  // A failed assert ends Python with a nonzero status, which is what the test sees. Among the
  // rows, text that is no number counts as 0 bytes, "+42" becomes 42, and 1048575 bytes show as 1
  // MB, since one decimal would round them to 1024.0 KB.
  std::ofstream(py) << R"PY(import openpyxl, sys
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
assert ws.title == "Q1 draft", ws.title
assert ws.freeze_panes == "A2", ws.freeze_panes
assert ws.auto_filter.ref == "A1:F5", ws.auto_filter.ref
rows = [[c.value for c in r] for r in ws.iter_rows()]
assert rows[0] == ["Name", "Size", "Unit", "Size (bytes)", "Files", "Modified"], rows[0]
assert rows[1][:5] == ["tenletters", 1.5, "KB", 1536, 3], rows[1]
assert str(rows[1][5]) == "2024-03-07 12:30:00", rows[1][5]
assert ws["F2"].number_format == "yyyy/mm/dd"
assert ws["B2"].number_format == "0.0"
assert ws["D2"].number_format == "#,##0"
assert ws["A1"].font.b and ws["A1"].fill.fgColor.rgb == "FFE9E8E3"
assert rows[2][:5] == ["a<b&c", 0, "B", 0, 42], rows[2]
assert rows[3][1:4] == [1023, "B", 1023], rows[3]
assert rows[4][1:4] == [1, "MB", 1048575], rows[4]
assert ws.column_dimensions["A"].width == 80
)PY";
  EXPECT_EQ(run("/usr/bin/python3 '" + py + "' '" + file + "'"), 0);
}

TEST_F(Workbook, EmptyTableCoversTheHeaderRow) {
  Table t{"", {{"A", ColumnKind::Text}, {"B", ColumnKind::Bytes}}, {}};
  auto bytes = xlsx_bytes(t);
  ASSERT_TRUE(bytes);
  // Only the header row exists, and A plus the three columns for B end at D. The search runs over
  // the raw archive, so it works only while the parts are stored uncompressed.
  EXPECT_NE(bytes->find("<autoFilter ref=\"A1:D1\"/>"), std::string::npos);
  EXPECT_NE(bytes->find("<sheet name=\"Export\""), std::string::npos);
}

TEST_F(Workbook, FailedWritesKeepTheOldFileAndSayWhy) {
  kvtest::TempEnv env;
  const std::string dir = std::filesystem::temp_directory_path().string();
  Table t{"t", {{"Name", ColumnKind::Text}}, {{std::string("new")}}};
  // A missing folder is made.
  const std::string deep = dir + "/a/b/list.csv";
  ASSERT_TRUE(export_to_path(ExportFormat::Csv, t, nullptr, deep));
  EXPECT_EQ(read_all(deep),
            "\xEF\xBB\xBF"
            "Name\r\nnew\r\n");
  // An immutable target stays as it was.
  const std::string locked = dir + "/locked.csv";
  std::ofstream(locked) << "old";
  // Setting the flag needs privileges and a file system that supports it; where it fails, this
  // block is skipped.
  if (run("chattr +i '" + locked + "' 2>/dev/null") == 0) {
    auto r = export_to_path(ExportFormat::Csv, t, nullptr, locked);
    // The flag is cleared before the assertions, because a fatal one returns at once and would
    // leave a file that can't be deleted.
    run("chattr -i '" + locked + "'");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No permission to write \"" + locked +
                             "\". Save it in \"Documents\" or on the desktop instead.");
    EXPECT_EQ(read_all(locked), "old");
  }
  EXPECT_EQ(export_error_text("/x/y.csv", os::os_error(ENOENT)),
            "The folder to save in, \"/x\", was not found. Please choose where to save again.");
  EXPECT_EQ(export_error_text("/x/y.csv", os::os_error(EROFS)).substr(0, 20),
            "No permission to wri");
  // An error without a sentence of its own falls back to a general one that carries the system's
  // text.
  EXPECT_EQ(export_error_text("/x/y.csv", os::os_error(EIO)),
            "Could not write \"/x/y.csv\": " + os::os_error(EIO).text);
  // The disk-full hook fails before anything is written.
  setenv("KORVANTEL_TEST_HOOKS", "1", 1);
  setenv("KORVANTEL_TEST_DISK_FULL", "1", 1);
  auto full = export_to_path(ExportFormat::Xlsx, t, nullptr, locked);
  // Unset before the assertions, so an early return can't leave later exports in this process
  // failing.
  unsetenv("KORVANTEL_TEST_DISK_FULL");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().substr(0, 16), "/ is out of spac") << full.error();
  // The amount of free space varies by machine, so only the text around it is compared.
  EXPECT_NE(full.error().find(" left). Save it"), std::string::npos) << full.error();
  EXPECT_EQ(read_all(locked), "old");
}

TEST_F(Workbook, AFullDiskKeepsThePreviousFile) {
  // This branch is the inner run, started by the command at the end of the test with the variable
  // set. It has to come first, or the inner run would start yet another one.
  if (const char* mnt = std::getenv("KV_TEST_EXPORT_TMPFS")) {
    if (::mount("kvtest", mnt, "tmpfs", 0, "size=64k") != 0) std::_Exit(77);
    const std::string path = std::string(mnt) + "/list.csv";
    std::ofstream(path) << "old";
    Table t{"t", {{"Name", ColumnKind::Text}}, {}};
    // Each row is ten digits and a line break of two bytes, so 20000 rows need 240,000 bytes, more
    // than the 64 KiB mount holds.
    t.rows.assign(20000, {std::string("0123456789")});
    auto r = export_to_path(ExportFormat::Csv, t, nullptr, path);
    // The result is gathered in one flag, since _Exit skips gtest's report and the exit code is
    // all that reaches the outer run.
    const bool ok =
        !r &&
        r.error().find(" is out of space; \"" + path + "\" was not saved") != std::string::npos &&
        read_all(path) == "old";
    ::umount(mnt);
    std::_Exit(ok ? 0 : 1);
  }
  kvtest::TempEnv env;
  const std::string mnt = std::filesystem::temp_directory_path().string() + "/full";
  std::filesystem::create_directories(mnt);
  char self[4096];
  // readlink does not add a terminating zero, so one byte of the buffer is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const int rc =
      run("KV_TEST_EXPORT_TMPFS='" + mnt + "' unshare -m --propagation private '" + self +
          "' --gtest_filter=Workbook.AFullDiskKeepsThePreviousFile >/dev/null 2>&1");
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

}  // namespace
}  // namespace kv
