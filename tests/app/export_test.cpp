// The export commands through the dispatcher, the HTML report among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;
using kvtest::TreeBuilder;

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, so a missing report shows up as a failed content check.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One size is a number and the other a string: the report must show "8" as "8 B", so a bytes
// column takes numeric text too. Both paths lie below /data.
const json kTable = json::parse(
    R"({"title":"Found","columns":[{"name":"Path","kind":"text"},{"name":"Size","kind":"bytes"}],
        "rows":[["/data/a/x.txt",5],["/data/top.txt","8"]]})");

// Each test gets a fresh app with no index. The environment is declared before the app, so it is
// built first and destroyed last. English is set because the expected texts depend on the
// process-wide language.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override { set_current_language(Language::En); }
  kvtest::TempEnv env;
  AppState app;
};

TEST_F(ExportCommands, OnlyTheReportNeedsAScan) {
  const std::string csv = env.path("out/list.csv");
  auto ok = call(app, "export_table", {{"table", kTable}, {"format", "csv"}, {"path", csv}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, json({{"path", csv}, {"rows", 2}}));
  const std::string html = env.path("out/list.html");
  // The table is the one that just exported as CSV, so the format alone brings in the need for a
  // scan.
  EXPECT_EQ(
      call(app, "export_table", {{"table", kTable}, {"format", "html"}, {"path", html}}).error,
      "Nothing scanned yet");
  // A refused report leaves no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(html));
}

TEST_F(ExportCommands, ReportsOfAFolderAndOfATable) {
  kvtest::install_index(
      app, TreeBuilder("/data").file("a/x.txt", 5).file("a/y.txt", 6).file("top.txt", 8).build());
  const std::string list = env.path("a.html");
  // Id 1 is the folder a, as the path on the page confirms. Its two files are the rows; top.txt
  // lies outside it.
  auto r = call(app, "export_list", {{"id", 1}, {"format", "html"}, {"path", list}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["rows"], 2);
  const std::string page = read_all(list);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en-US\">")) << page.substr(0, 80);
  EXPECT_NE(page.find("<div class=\"path\">/data/a</div>"), std::string::npos);
  EXPECT_NE(page.find("<h2>a (2 rows)</h2>"), std::string::npos);

  const std::string table = env.path("t.html");
  // A null reportRoot is accepted, and the page then names /data, the root of the installed tree.
  auto t = call(app, "export_table",
                {{"table", kTable}, {"format", "html"}, {"path", table}, {"reportRoot", nullptr}});
  ASSERT_TRUE(t.ok) << t.error;
  const std::string tpage = read_all(table);
  EXPECT_NE(tpage.find("<div class=\"path\">/data</div>"), std::string::npos);
  EXPECT_NE(tpage.find("<td class=\"path\">/data/top.txt</td><td class=\"n\">8 B</td>"),
            std::string::npos);

  const std::string bad = env.path("bad.html");
  // An unknown reportRoot is an error, not a fallback to the root used for null, and again nothing
  // is written.
  EXPECT_EQ(call(app, "export_table",
                 {{"table", kTable}, {"format", "html"}, {"path", bad}, {"reportRoot", 99}})
                .error,
            "Item 99 does not exist");
  EXPECT_FALSE(std::filesystem::exists(bad));
}

}  // namespace
}  // namespace kv
