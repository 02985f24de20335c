/*
 * Checks the HTML space report from the figures behind it to the page a browser loads. A small
 * tree goes through report_data, which works out the figures, then report_html, which turns them
 * and a list table into markup; the tests compare the page with stored ones or look for exact
 * fragments. Cleanup groups are mostly injected through a matcher, so amounts do not hang on the
 * built-in rules. Language and time zone are process-wide and shape the text, so the fixture sets
 * both before each test.
 */
#include "core/views/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using kvtest::EntryOpts;
using kvtest::TreeBuilder;

constexpr uint32_t kMarch7 = 1709820300;  // 2024-03-07 14:05 UTC

// Binary mode keeps byte offsets as written. A file that cannot be opened gives an empty string,
// not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the place of the cleanup rules: the matcher ignores its arguments and returns the same
// groups on each call. It owns a copy of them.
ReclaimMatcher fixed_groups(std::vector<ReclaimGroup> groups) {
  return [groups](const Tree&, NodeId, uint64_t) { return groups; };
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_language(Language::En);
    // The footer prints local time, so the golden pages match only in a fixed zone; tzset makes
    // the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { set_current_language(Language::En); }
};

// ids: 0 /data, 1 Photos & "Trips"/, 2 docs/, 3 <empty's> & co/, 4 movie.mp4, 5 small.bin,
// then the files of the three folders.
Tree golden_tree() {
  const EntryOpts dated{.mtime = kMarch7};
  return TreeBuilder("/data", kMarch7)
      .file("Photos & \"Trips\"/a.jpg", 3000000, dated)
      .file("Photos & \"Trips\"/b.png", 1536, dated)
      .file("docs/report.pdf", 50000, dated)
      .file("docs/notes.txt", 1536)
      .file("<empty's> & co/zero.txt", 0)
      .file("movie.mp4", 1048576, dated)
      .file("small.bin", 1536)
      .build();
}

// Only the first two pass the report's filter: risk 2, the no-delete flag and a size of 0 each
// rule one out. What is left adds up to 5000 + 4000 = 9000 bytes, and 9000 / 1024 gives the 8.8 KB
// expected on the page.
const std::vector<ReclaimGroup> kGroups = {
    {"cache", 0, false, 5000, 3},   {"downloads", 1, false, 4000, 2}, {"risky", 2, false, 9999, 1},
    {"nodelete", 0, true, 8888, 1}, {"nothing", 0, false, 0, 4},
};

TEST_F(Report, PagesMatchTheirGoldenFilesInEnglishAndSpanish) {
  const Tree t = golden_tree();
  const char* src = std::getenv("KV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "KV_SOURCE_DIR names the source tree";
  for (auto [lang, file] :
       {std::pair{Language::En, "report_en.html"}, std::pair{Language::Es, "report_es.html"}}) {
    // Has to come before report_data, not just before report_html, since the data already holds
    // translated titles.
    set_current_language(lang);
    const ReportData d = report_data(t, 0, kMarch7, fixed_groups(kGroups));
    const std::string page = report_html(d, list_table(t, 0));
    const std::string path = std::string(src) + "/tests/fixtures/" + file;
    // With KV_UPDATE_GOLDEN set, the page overwrites the stored file and nothing is compared, so
    // such a run says nothing about correctness.
    if (std::getenv("KV_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << page;
      continue;
    }
    const std::string want = read_all(path);
    ASSERT_FALSE(want.empty()) << path;
    if (page != want) {
      // Finds the first differing byte and shows 120 bytes starting 40 before it: for offset 100
      // the excerpt begins at 60. If one page is a prefix of the other, the scan stops at the
      // shorter length, which substr still accepts.
      size_t at = 0;
      while (at < page.size() && at < want.size() && page[at] == want[at]) ++at;
      ADD_FAILURE() << file << " differs at byte " << at << ":\n got  "
                    << page.substr(at > 40 ? at - 40 : 0, 120) << "\n want "
                    << want.substr(at > 40 ? at - 40 : 0, 120);
    }
  }
}

TEST_F(Report, FiguresOfTheGoldenTree) {
  const Tree t = golden_tree();
  const ReportData d = report_data(t, 0, kMarch7, fixed_groups(kGroups));
  ASSERT_EQ(d.subfolders.size(), 3u);
  EXPECT_EQ(d.subfolders[0].name, "Photos & \"Trips\"");
  EXPECT_EQ(d.subfolders[0].cat, 2);
  EXPECT_EQ(d.subfolders[2].name, "<empty's> & co");
  EXPECT_EQ(d.subfolders[2].cat, 9) << "no file bytes: the highest code wins the tie";
  ASSERT_EQ(d.reclaim.size(), 2u) << "risky, no-delete and empty groups are left out";
  EXPECT_EQ(d.reclaim[1].risk, 1);
  EXPECT_EQ(d.app, "Korvantel 1.1.1");
  EXPECT_EQ(d.files, 7u);
  EXPECT_EQ(d.folders, 3u);

  const std::string page = report_html(d, list_table(t, 0));
  for (const char* piece : {
           "<td>Photos &amp; &quot;Trips&quot;</td>",
           "<td>&lt;empty's&gt; &amp; co</td><td><div class=\"bar\" title=\"Mostly System "
           "files\"><i style=\"width:0.0%;background:#898781\">",
           "<div class=\"k\">Can be freed (suggested cleanup)</div><div class=\"v\">8.8 KB</div>",
           "<span class=\"pill review\">Take a look first</span>",
           "<td class=\"path\">/data/movie.mp4</td>",
           "<td class=\"n\">1.5 KB</td>",
           "<footer>Korvantel 1.1.1 · made on 03/07/2024 14:05</footer>",
       })
    EXPECT_NE(page.find(piece), std::string::npos) << piece;
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // The footer's time is the machine's local time, west of UTC here.
  setenv("TZ", "America/New_York", 1);
  // d is reused as built under UTC and the page still follows the new zone, so the time becomes
  // text only when the page is rendered. New York is five hours behind UTC on this date, before
  // summer time, so 14:05 turns into 09:05.
  tzset();
  const std::string west = report_html(d, list_table(t, 0));
  EXPECT_NE(west.find("made on 03/07/2024 09:05</footer>"), std::string::npos);
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(Report, EmptyAndZeroSizedRoots) {
  struct Case {
    Language lang;
    Tree tree;
    std::vector<std::string> present;
  };
  std::vector<Case> cases;
  cases.push_back({Language::En,
                   TreeBuilder("/r").file("only.txt", 10).build(),
                   {"<tr><td colspan=\"5\">There are no subfolders here</td></tr>",
                    "<p>Nothing to clean up was found.</p>",
                    "<div class=\"v\">0 B</div></div></div><section>"}});
  // The total is 0 bytes here, so a share would be 0 / 0 and must still print as zero. The visible
  // cell takes the Spanish decimal comma, while the CSS width keeps the point that CSS requires.
  cases.push_back({Language::Es,
                   TreeBuilder("/r").dir("sub").build(),
                   {"<i style=\"width:0.0%;background:#898781\">", "<td class=\"n\">0,0%</td>",
                    "<div class=\"stack\"></div>", "<html lang=\"es-ES\">"}});
  for (const Case& c : cases) {
    set_current_language(c.lang);
    const std::string page =
        report_html(report_data(c.tree, 0, kMarch7, fixed_groups({})), list_table(c.tree, 0));
    for (const std::string& piece : c.present)
      EXPECT_NE(page.find(piece), std::string::npos) << piece;
  }
}

TEST_F(Report, TwentyLargestLiveSubfoldersOnly) {
  TreeBuilder b("/r");
  // d0 to d24 hold 100 to 124 bytes, so the twenty largest run from d24 down to d5, and d4 is the
  // first left out.
  for (int i = 0; i < 25; ++i) b.file("d" + std::to_string(i) + "/f", 100 + i);
  // Marked as removed yet far larger than the rest: if it counted, it would take first place from
  // d24.
  b.dir("gone", EntryOpts{.kind = kRemovedMark});
  b.file("gone/huge", 1000000);
  const Tree t = b.build();
  const ReportData d = report_data(t, 0, kMarch7, fixed_groups({}));
  ASSERT_EQ(d.subfolders.size(), kReportFolders);
  EXPECT_EQ(d.subfolders.front().name, "d24");
  EXPECT_EQ(d.subfolders.back().name, "d5");
}

TEST_F(Report, FreeableSpaceComesFromTheBuiltInCleanupRules) {
  const Tree t = TreeBuilder("/srv/work")
                     .file("app/package.json", 10)
                     .file("app/package-lock.json", 20)
                     .file("app/node_modules/x/index.js", 5000)
                     .file("app/.git/objects/ab", 7000)
                     .build();
  // Leaving out the fourth argument selects the built-in rules. The .git folder is larger than
  // node_modules, so it is its risk and not its size that drops it.
  const ReportData d = report_data(t, 0, kMarch7);
  ASSERT_EQ(d.reclaim.size(), 1u) << "the risky history folder stays out";
  EXPECT_EQ(d.reclaim[0].size, 5000u);
  EXPECT_EQ(d.reclaim[0].count, 1u);
  EXPECT_EQ(d.reclaim[0].risk, 0);
  EXPECT_EQ(d.reclaim[0].title, translate("rule.node-modules.title"));
}

// Names and paths read as the page shows them, so that a direction mark cannot make one name
// pass for another; the same table as the page's display rule.
TEST_F(Report, NamesShowTheirHiddenCharactersAsThePageDoes) {
  // U+2028 to U+202E, U+2066 to U+2069 and U+0085 are spelled out as code points, while tab, line
  // feed, carriage return and DEL become one-character pictures. The last row holds the neighbours
  // just outside those ranges, U+2027, U+202F and U+2065, which must come back unchanged.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"evil\u202Etxt.exe", "evil⟨U+202E⟩txt.exe"},
      {"two\nlines\r", "two␊lines␍"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "⟨U+202A⟩a⟨U+202B⟩b⟨U+202C⟩c⟨U+202D⟩d"},
      {"\u2066x\u2067y\u2068z\u2069", "⟨U+2066⟩x⟨U+2067⟩y⟨U+2068⟩z⟨U+2069⟩"},
      {"tab\there\u2028", "tab␉here⟨U+2028⟩"},
      {"del\x7f nel\u0085 para\u2029", "del␡ nel⟨U+0085⟩ para⟨U+2029⟩"},
      {"報告 résumé 📁 bad\uFFFDname \u2027\u202F\u2065",
       "報告 résumé 📁 bad\uFFFDname \u2027\u202F\u2065"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.shown;

  const Tree t = TreeBuilder("/data/rlo\u202Etxt.exe")
                     .file("sub\u202Efdp.exe/a.txt", 5)
                     .file("disc.iso", 9)
                     .build();
  const ReportData d = report_data(t, 0, kMarch7, fixed_groups({}));
  const std::string page = report_html(d, list_table(t, 0));
  for (const char* piece : {
           "<title>Space report: /data/rlo⟨U+202E⟩txt.exe</title>",
           "<div class=\"path\">/data/rlo⟨U+202E⟩txt.exe</div>",
           "<h2>rlo⟨U+202E⟩txt.exe (2 rows)</h2>",
           "<tr><td>sub⟨U+202E⟩fdp.exe</td><td><div class=\"bar\"",
           "<td class=\"path\">/data/rlo⟨U+202E⟩txt.exe/sub⟨U+202E⟩fdp.exe</td>",
           // A category's name holding "/" is no path.
           "<tr><td>disc.iso</td><td>Archives / disc images</td>",
       })
    EXPECT_NE(page.find(piece), std::string::npos) << piece;
  EXPECT_EQ(page.find("\u202E"), std::string::npos);
}

TEST_F(Report, EscapesTheFourMarkupCharactersOnly) {
  EXPECT_EQ(html_escape("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&quot;d'e");
  // Escaping twice is not the same as escaping once, so a text must pass through here a single
  // time, on its way into the page.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_escape("plain é"), "plain é");
}

// The page in a real browser: the console stays silent, nothing runs, and a name made of
// markup is shown as its text.
TEST_F(Report, LoadsInChromiumWithoutScriptsOrConsoleErrors) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  scantest::ScratchEnv env;
  // Returns the DOM as the browser serialises it after loading, and fills console with the log
  // lines marked as console output. The error file is read only after pclose, when the browser has
  // finished writing it. If the command cannot start, the result is empty. The paths go into a
  // shell command, so they must not hold a single quote.
  auto dump = [&](const std::string& page_path, std::string& console) {
    const std::string err = env.root() + "/chromium.err";
    const std::string cmd =
        "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
        "--enable-logging=stderr --v=0 --user-data-dir=" +
        env.root() + "/profile --dump-dom 'file://" + page_path + "' 2>" + err;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    console.clear();
    std::istringstream lines(read_all(err));
    for (std::string line; std::getline(lines, line);)
      if (line.find(":CONSOLE") != std::string::npos) console += line + "\n";
    return out;
  };

  // The oracle itself: a page that logs is seen to log.
  const std::string control = env.root() + "/control.html";
  std::ofstream(control) << "<!DOCTYPE html><p>x</p><script>console.error('seen')</script>";
  std::string console;
  dump(control, console);
  ASSERT_NE(console.find("seen"), std::string::npos) << "console lines are not captured";

  // The slash inside the closing tag splits this name in two: a folder called "<script>alert(1)<"
  // holding a file called "script>.txt". That is why the last check looks for the folder's half
  // alone.
  const Tree t = TreeBuilder("/data").file("<script>alert(1)</script>.txt", 42).build();
  const NodeId file = find_by_path(t, "/data/<script>alert(1)</script>.txt").value();
  const ReportData d = report_data(t, 0, kMarch7, fixed_groups(kGroups));
  const std::string path = env.root() + "/report.html";
  ASSERT_TRUE(export_to_path(ExportFormat::Html, rows_table(t, {file}, "List"), &d, path));
  const std::string dom = dump(path, console);
  // An empty dump would pass the checks for silence and for missing scripts, so loading has to be
  // proved first.
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "the page did not load";
  EXPECT_EQ(console, "");
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_NE(dom.find("/data/&lt;script&gt;alert(1)&lt;/script&gt;.txt</td>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<td>&lt;script&gt;alert(1)&lt;</td>"), std::string::npos)
      << "the folder's own name in the subfolder table";
}

}  // namespace
}  // namespace kv
