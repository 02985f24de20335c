/*
 * Checks the tables and summaries drawn from an index tree: cell formatting, CSV and TSV text,
 * strict reading of a table from JSON, and the breakdowns by type, age, size and path length.
 * Trees are built in memory with TreeBuilder and queried by node id, and the results are compared
 * with exact text or ids. Output depends on two process-wide settings, the current language and
 * the TZ variable, so tests set them before they format anything.
 */
#include "core/views/analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/views/export.h"
#include "core/views/longpaths.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::EntryOpts;
using kvtest::TreeBuilder;

// The path must exist in the tree, since value() throws on an empty result and so fails the test.
NodeId id_of(const Tree& t, const std::string& path) { return find_by_path(t, path).value(); }

// Each cell becomes a row of its own, so one call can check several cells of the same kind. The
// column is named C, which is what the expected headers show.
Table one_column(ColumnKind kind, std::vector<Cell> cells) {
  Table t{"t", {{"C", kind}}, {}};
  for (Cell& c : cells) t.rows.push_back({std::move(c)});
  return t;
}

class Analysis : public ::testing::Test {
 protected:
  // The language outlives a test, and some tests end in another one, so each starts again from
  // English.
  void SetUp() override { set_current_language(Language::En); }
};

TEST_F(Analysis, BytesCellsSplitIntoValueUnitAndExactCount) {
  struct Case {
    Cell cell;
    const char* line;
  };
  // The unit is chosen after rounding: 1048525 / 1024 is 1023.9502, which would round to 1024.0 KB
  // and so moves up to 1.0 MB, while 1048524 / 1024 is 1023.9492 and stays 1023.9 KB. Text cells
  // are read as unsigned numbers with an optional plus; a minus, a stray letter, empty text or a
  // value past 64 bits counts as 0.
  const Case cases[] = {
      {uint64_t{1023}, "1023,B,1023"},
      {uint64_t{1024}, "1.0,KB,1024"},
      {uint64_t{1048525}, "1.0,MB,1048525"},
      {uint64_t{1048524}, "1023.9,KB,1048524"},
      {std::string("+2048"), "2.0,KB,2048"},
      {std::string("-5"), "0,B,0"},
      {std::string("12a"), "0,B,0"},
      {std::string(""), "0,B,0"},
      {std::string("18446744073709551616"), "0,B,0"},
  };
  for (const Case& c : cases) {
    std::string csv = csv_bytes(one_column(ColumnKind::Bytes, {c.cell}));
    // One bytes column widens to three in the file: value, unit and exact count. The byte order
    // mark comes before the header.
    EXPECT_EQ(csv, std::string("\xEF\xBB\xBF") + "C,Unit,C (bytes)\r\n" + c.line + "\r\n")
        << c.line;
  }
  EXPECT_EQ(csv_bytes(one_column(ColumnKind::Count, {std::string("12a"), std::string("+7")})),
            "\xEF\xBB\xBF"
            "C\r\n0\r\n7\r\n");
}

TEST_F(Analysis, SizeTextRoundsHalvesUpAndFollowsTheLanguage) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1536), "1.5 KB");
  // 1280 / 1024 is exactly 1.25, so this tells half up (1.3) from half to even (1.2).
  EXPECT_EQ(size_text(1280), "1.3 KB");
  // PB is the last unit, so the largest value grows in digits instead of moving to a higher unit.
  EXPECT_EQ(size_text(UINT64_MAX), "16384.0 PB");
  set_current_language(Language::Es);
  EXPECT_EQ(size_text(1536), "1,5 KB");
}

TEST_F(Analysis, CsvQuotesOnlyWhatBreaksAFieldAndClipboardFlattensWhitespace) {
  // The second row has a cell more than there are columns and the third has one fewer. The extra
  // cell is dropped, and the short row ends early without a separator for the missing cell.
  Table t{"t",
          {{"Name", ColumnKind::Text}, {"N", ColumnKind::Count}},
          {{std::string("a,b"), uint64_t{1}},
           {std::string("say \"hi\""), uint64_t{2}, std::string("ignored extra")},
           {std::string("two\r\nlines")},
           {std::string("semi;colon\ttab ")}}};
  EXPECT_EQ(
      csv_bytes(t),
      "\xEF\xBB\xBF"
      "Name,N\r\n\"a,b\",1\r\n\"say \"\"hi\"\"\",2\r\n\"two\r\nlines\"\r\nsemi;colon\ttab \r\n");
  // The clipboard form has no quoting, so a tab or line break inside a cell would split it. Each
  // such character becomes one space, which is why the CR LF pair leaves two.
  EXPECT_EQ(tsv_text(t), "Name\tN\r\na,b\t1\r\nsay \"hi\"\t2\r\ntwo  lines\r\nsemi;colon tab \r\n");
  Table empty{"t", {{"Size", ColumnKind::Bytes}}, {}};
  EXPECT_EQ(csv_bytes(empty),
            "\xEF\xBB\xBF"
            "Size,Unit,Size (bytes)\r\n");
  EXPECT_EQ(tsv_text(empty), "Size\tUnit\tSize (bytes)\r\n");
}

TEST_F(Analysis, DateCellsUseTheLocalZoneAndTheLanguageOrder) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv can invalidate the pointer from getenv; afterwards old only
  // tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  const uint64_t new_year_utc = 1704067200;  // 2024-01-01 00:00 UTC
  struct Case {
    const char* tz;
    Language lang;
    const char* text;
  };
  // New York is five hours behind UTC in January, so the same instant still falls on December 31
  // there.
  const Case cases[] = {
      {"America/New_York", Language::En, "12/31/2023"}, {"UTC", Language::En, "01/01/2024"},
      {"Asia/Tokyo", Language::En, "01/01/2024"},       {"UTC", Language::Ja, "2024/01/01"},
      {"UTC", Language::Ko, "2024. 01. 01."},           {"UTC", Language::Es, "01/01/2024"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library takes up the changed TZ here, before the date is formatted.
    tzset();
    set_current_language(c.lang);
    EXPECT_EQ(date_cell_text(new_year_utc), c.text) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  set_current_language(Language::Es);
  EXPECT_EQ(date_text(2024, 3, 7), "07/03/2024");
  set_current_language(Language::En);
  // Zero and text that is no number give an empty field, and a value too large for a date gives
  // 01/01/1970 instead of an error.
  EXPECT_EQ(csv_bytes(one_column(ColumnKind::Date, {uint64_t{0}, std::string("word"),
                                                    uint64_t{1709769600}, UINT64_MAX})),
            "\xEF\xBB\xBF"
            "C\r\n\r\n\r\n03/07/2024\r\n01/01/1970\r\n");
  // An unset variable is removed again and not left as an empty one, so later tests see the
  // environment as it was.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Analysis, TableArgumentIsStrict) {
  // What is still accepted: an unknown field, a number in a text column, a text in a bytes column,
  // and a row without cells.
  const json good = json::parse(
      R"({"title":"T","columns":[{"name":"A","kind":"text"},{"name":"B","kind":"bytes"}],
          "rows":[["x",5],[7,"9"],[]],"extra":1})");
  auto t = table_from_json(good);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->columns[1].kind, ColumnKind::Bytes);
  EXPECT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(cell_text(t->rows[1][0]), "7");
  const std::string cell_err = "data did not match any variant of untagged enum Cell";
  struct Case {
    const char* text;
    std::string error;
  };
  // A cell must be text or a non-negative integer, so 1e3 is refused although its value is whole.
  // The messages are matched as substrings, leaving room for details around them.
  const Case cases[] = {
      {R"({"title":"T","columns":[],"rows":[[-1]]})", cell_err},
      {R"({"title":"T","columns":[],"rows":[[1.5]]})", cell_err},
      {R"({"title":"T","columns":[],"rows":[[1e3]]})", cell_err},
      {R"({"title":"T","columns":[],"rows":[[true]]})", cell_err},
      {R"({"title":"T","columns":[],"rows":[[null]]})", cell_err},
      {R"({"title":"T","columns":[{"name":"A","kind":"money"}],"rows":[]})", "unknown variant"},
      {R"({"columns":[],"rows":[]})", "missing field `title`"},
      {R"({"title":"T","rows":[]})", "missing field `columns`"},
      {R"({"title":"T","columns":[{"kind":"text"}],"rows":[]})", "missing field `name`"},
  };
  for (const Case& c : cases) {
    auto r = table_from_json(json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST_F(Analysis, NodeTablesAndListTitles) {
  // ids: 0 /data, 1 d/, 2 gone/ (removed), 3 small.mp4, 4 d/big.txt, 5 gone/x
  Tree t = TreeBuilder("/data")
               .file("d/big.txt", 3000, EntryOpts{.mtime = 1709769600})
               .dir("gone", EntryOpts{.kind = kRemovedMark})
               .file("gone/x", 1)
               .file("small.mp4", 10)
               .build();
  // The Modified column is in local time, so the zone is fixed before the rows are made.
  setenv("TZ", "UTC", 1);
  tzset();
  Table list = list_table(t, 0);
  EXPECT_EQ(list.title, "data");
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(tsv_text(list),
            "Name\tType\tSize\tUnit\tSize (bytes)\tFiles\tModified\tPath\r\n"
            "d\tFolder\t2.9\tKB\t3000\t1\t03/07/2024\t/data/d\r\n"
            "small.mp4\tVideos\t10\tB\t10\t1\t\t/data/small.mp4\r\n");
  // A file has nothing below it to list. The titles that follow come from the last part of the
  // root path, with a trailing slash ignored and / standing for itself.
  EXPECT_TRUE(list_table(t, id_of(t, "/data/small.mp4")).rows.empty());
  EXPECT_EQ(list_table(TreeBuilder("/").file("a", 1).build(), 0).title, "/");
  EXPECT_EQ(list_table(TreeBuilder("/mnt/disk/").file("a", 1).build(), 0).title, "disk");
  const NodeId big = id_of(t, "/data/d/big.txt");
  // The same id given twice makes two rows; the list is taken as asked.
  Table rows = rows_table(t, {big, big}, "x");
  EXPECT_EQ(rows.rows.size(), 2u);
  // Cutting after the first line break drops the byte order mark and header, leaving just the
  // rows.
  EXPECT_EQ(csv_bytes(rows).substr(csv_bytes(rows).find("\r\n") + 2),
            "big.txt,Documents,2.9,KB,3000,1,03/07/2024,/data/d/big.txt\r\n"
            "big.txt,Documents,2.9,KB,3000,1,03/07/2024,/data/d/big.txt\r\n");
}

TEST_F(Analysis, AgeBandsAndExtensions) {
  const uint64_t now = 200000000;
  struct Band {
    uint64_t mtime;
    int band;
  };
  // A band starts exactly at its limit: an age of 2591999 seconds is still band 0 and 2592000,
  // which is 30 days, is band 1. A time in the future counts as new.
  const Band bands[] = {
      {now - 2591999, 0},  {now - 2592000, 1},  {now + 50, 0}, {now - 15724800, 2},
      {now - 31536000, 3}, {now - 94608000, 4}, {0, 4}};
  for (const Band& b : bands)
    EXPECT_EQ(age_band(static_cast<uint32_t>(b.mtime), now), b.band) << b.mtime;
  struct Ext {
    const char* name;
    const char* ext;
  };
  // The text after the last dot counts if it has 1 to 15 bytes here; 16 give no extension, and
  // neither does a name whose only dot comes first. Only ASCII letters are lowered, so Ä stays,
  // and a byte that is not UTF-8 turns into the replacement character.
  const Ext exts[] = {{"archive.tar.gz", "gz"},
                      {"Photo.JPG", "jpg"},
                      {"README", ""},
                      {"trailing.", ""},
                      {"x.abcdefghijklmnop", ""},
                      {"x.abcdefghijklmno", "abcdefghijklmno"},
                      {".bash_history", ""},
                      {".config.bak", "bak"},
                      {"x.\xff", "\xEF\xBF\xBD"},
                      {"x.ÄB", "Äb"}};
  for (const Ext& e : exts) EXPECT_EQ(breakdown_extension(e.name), e.ext) << e.name;
}

TEST_F(Analysis, BreakdownsSkipRemovedSubtreesAndKeepTotals) {
  TreeBuilder b("/data");
  // The category sits above the low 12 bits of kind. These 31 files hold 100 to 130 bytes, 3565 in
  // all, just ahead of the 3200 of v.mkv.
  for (int i = 0; i < 31; ++i)
    b.file("docs/f" + std::to_string(i) + ".e" + std::to_string(i), 100 + static_cast<uint64_t>(i),
           EntryOpts{.kind = 4 << 12});
  b.file("v.mkv", 3200, EntryOpts{.mtime = 0, .kind = 1 << 12});
  // Large enough to come first in the breakdown if the removed folder were counted.
  b.file("gone/big.iso", 999999, EntryOpts{.kind = 5 << 12});
  b.dir("gone", EntryOpts{.kind = kRemovedMark});
  b.file("empty/zero.a", 0, EntryOpts{.kind = 2 << 12});
  b.file("empty2/zero.b", 0, EntryOpts{.kind = 3 << 12});
  Tree t = b.build();
  auto types = type_breakdown(t, 0);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].cat, 4);
  EXPECT_EQ(types[0].files, 31u);
  EXPECT_EQ(types[0].size, 31u * 100 + 465);
  // The extension list stops at 30 while the file count and size above still cover all 31.
  EXPECT_EQ(types[0].exts.size(), 30u);
  EXPECT_EQ(types[0].exts[0].ext, "e30");
  EXPECT_EQ(types[1].cat, 1);
  // Equal sizes keep ascending code order.
  EXPECT_EQ(types[2].cat, 2);
  EXPECT_EQ(types[3].cat, 3);
  auto ages = age_breakdown(t, 0, 100000000);
  ASSERT_EQ(ages.size(), 5u);
  EXPECT_EQ(ages[4].label, "Over 3 years");
  // 31 documents, the video and the two empty files; the file under the removed folder would make
  // it 35.
  EXPECT_EQ(ages[4].files, 34u);
  // Starting at a removed node gives nothing either, though the age breakdown keeps its bands with
  // zero counts.
  for (NodeId i = 0; i < t.node_count(); ++i)
    if (!t.node(i).is_live()) {
      EXPECT_TRUE(type_breakdown(t, i).empty());
      EXPECT_TRUE(top_files(t, i, 10, std::nullopt, std::nullopt).empty());
      EXPECT_EQ(age_breakdown(t, i, 1)[4].files, 0u);
    }
}

TEST_F(Analysis, TopFilesFiltersAndBreaksTiesByHigherId) {
  Tree t = TreeBuilder("/data")
               .file("a", 50, EntryOpts{.mtime = 1000, .kind = 1 << 12})
               .file("b", 50, EntryOpts{.mtime = 1000, .kind = 1 << 12})
               .file("c", 70, EntryOpts{.mtime = 1000, .kind = 2 << 12})
               .file("d", 10, EntryOpts{.mtime = 99999999, .kind = 1 << 12})
               .build();
  const NodeId a = id_of(t, "/data/a"), b = id_of(t, "/data/b"), c = id_of(t, "/data/c"),
               d = id_of(t, "/data/d");
  using V = std::vector<NodeId>;
  // Each pair is a band and the current time. With now at 100000000, d is one second old and in
  // band 0, while a time of 1000 is old enough for band 4.
  const std::pair<uint64_t, uint64_t> young{0, 100000000}, old{4, 100000000};
  EXPECT_EQ(top_files(t, 0, 10, std::nullopt, std::nullopt),
            (V{c, std::max(a, b), std::min(a, b), d}));
  // The limit applies after the category filter, otherwise the larger c would use up the only
  // place.
  EXPECT_EQ(top_files(t, 0, 1, std::nullopt, uint64_t{1}), (V{std::max(a, b)}));
  EXPECT_EQ(top_files(t, 0, 10, young, std::nullopt), (V{d}));
  EXPECT_EQ(top_files(t, 0, 10, old, uint64_t{2}), (V{c}));
  EXPECT_TRUE(top_files(t, 0, 10, std::make_pair(uint64_t{7}, uint64_t{1}), std::nullopt).empty());
  EXPECT_TRUE(top_files(t, 0, 10, std::nullopt, uint64_t{12}).empty());
  // A file as the starting node is its own result, unlike in the long path list.
  EXPECT_EQ(top_files(t, c, 10, std::nullopt, std::nullopt), (V{c}));
}

TEST_F(Analysis, LongPathsCountUnitsFromTheRoot) {
  const std::string n254(254, 'n');
  const std::string n256(256, 'n');
  // Under "/" a direct child named a has the path /a: 2 units.
  Tree t = TreeBuilder("/")
               .file("a", 1)
               .file(n256 + "/x", 1)          // 1 + 256 + 1 + 1 = 259
               .file("d/" + n256, 1)          // 2 + 1 + 256 = 259
               .file("dd/" + n256, 1)         // 3 + 1 + 256 = 260: not over the limit
               .file("ddd/" + n256, 1)        // 261
               .file("eee/" + n254 + "é", 1)  // 4 + 1 + 255 = 260 units in 261 bytes
               .file("fff/" + n254 + "😀", 1)  // 4 + 1 + 256 = 261 units
               .file("gon/" + n256, 1)
               .dir("gon", EntryOpts{.kind = kRemovedMark})
               .build();
  // Length is counted in UTF-16 units and must exceed the limit: é is one unit in two bytes and
  // the emoji two units in four. SIZE_MAX leaves the number of results open.
  auto found = long_path_files(t, 0, 260, SIZE_MAX);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].second, 261u);
  EXPECT_EQ(found[1].second, 261u);
  // Equal lengths are ordered by lower id, the reverse of the tie rule for top files.
  EXPECT_LT(found[0].first, found[1].first);
  EXPECT_EQ(full_path(t, found[0].first).substr(0, 5), "/ddd/");
  EXPECT_EQ(full_path(t, found[1].first).substr(0, 5), "/fff/");
  EXPECT_EQ(long_path_files(t, 0, 1, SIZE_MAX).front().second, 261u);
  EXPECT_EQ(long_path_files(t, 0, 1, SIZE_MAX).back().second, 2u);
  EXPECT_EQ(long_path_files(t, 0, 260, 1).size(), 1u);
  // The requested node itself is never listed.
  EXPECT_TRUE(long_path_files(t, found[0].first, 0, SIZE_MAX).empty());
}

}  // namespace
}  // namespace kv
