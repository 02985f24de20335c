// The analysis commands and row copying through the dispatcher.
#include <gtest/gtest.h>

#include "core/frame/i18n.h"
#include "core/os/shell.h"
#include "harness.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;
using kvtest::TreeBuilder;

// ids: 0 /data, 1 a/, 2 top.txt, 3 a/x.txt, 4 a/y.txt
Tree analysis_tree() {
  // Ids go level by level, not in the order of these calls: top.txt is added last but gets 2,
  // ahead of the files inside a. The three sizes add up to 19.
  return TreeBuilder("/data").file("a/x.txt", 5).file("a/y.txt", 6).file("top.txt", 8).build();
}

// Fixture that replaces the desktop's clipboard call with one that records the text, and runs
// main-thread work at once. Tests install their own index, so the replies before a scan can be
// checked too.
class AnalysisCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_language(Language::En);
    // The table of desktop calls is global. It is copied before the change and put back in
    // TearDown, since the replacement holds this fixture's address.
    saved_ = os::desktop_calls();
    os::desktop_calls().set_clipboard_text = [this](const std::string& t) {
      clipboard.push_back(t);
      return true;
    };
    // No main loop runs in the test, so work meant for the main thread is done on the spot.
    app.host.run_on_main = [](std::function<void()> fn) { fn(); };
  }
  void TearDown() override { os::desktop_calls() = saved_; }

  AppState app;
  std::vector<std::string> clipboard;

 private:
  os::DesktopCalls saved_;
};

TEST_F(AnalysisCommands, NeedAScanAndAnExistingId) {
  // The same arguments are sent before and after the scan. Id 9 lies past the last id, 4, so the
  // first round shows that the missing scan is reported ahead of the bad id.
  const std::vector<std::pair<const char*, json>> cases = {
      {"analysis_ages", {{"id", 9}}},
      {"analysis_types", {{"id", 9}}},
      {"analysis_top", {{"id", 9}, {"limit", 5}}},
      {"long_paths", {{"id", 9}, {"limit", 5}}},
      {"copy_rows", {{"ids", {0, 9, 1}}}}};
  for (const auto& [name, args] : cases)
    EXPECT_EQ(call(app, name, args).error, "Nothing scanned yet") << name;
  EXPECT_EQ(call(app, "id_of_path", {{"path", "/data"}}).error, "Nothing scanned yet");
  kvtest::install_index(app, analysis_tree());
  for (const auto& [name, args] : cases)
    EXPECT_EQ(call(app, name, args).error, "Item 9 does not exist") << name;
  // One unknown id among good ones refuses the whole copy; rows 0 and 1 are not copied on their
  // own.
  EXPECT_TRUE(clipboard.empty());
  // Id 0 exists, so the refusal comes from the negative limit alone.
  auto neg = call(app, "analysis_top", {{"id", 0}, {"limit", -1}});
  EXPECT_NE(neg.error.find("invalid args `limit` for command `analysis_top`"), std::string::npos)
      << neg.error;
}

TEST_F(AnalysisCommands, AnswersInTheirShapes) {
  kvtest::install_index(app, analysis_tree());
  auto ages = call(app, "analysis_ages", {{"id", 0}});
  ASSERT_TRUE(ages.ok) << ages.error;
  ASSERT_EQ(ages.value.size(), 5u);
  // The files were built without a modification time and fall into the oldest, last band: 5 + 6 +
  // 8 = 19 bytes in 3 files.
  EXPECT_EQ(ages.value[4], json::parse(R"({"label":"Over 3 years","size":19,"files":3})"));
  auto types = call(app, "analysis_types", {{"id", 0}});
  ASSERT_TRUE(types.ok) << types.error;
  EXPECT_EQ(types.value[0]["exts"][0], json::parse(R"({"ext":"txt","size":19,"files":3})"));
  // A limit of 0 still yields one row, the largest file. A null age means no filter by age.
  auto top = call(app, "analysis_top", {{"id", 0}, {"limit", 0}, {"age", nullptr}});
  ASSERT_TRUE(top.ok) << top.error;
  ASSERT_EQ(top.value.size(), 1u);
  EXPECT_EQ(top.value[0]["name"], "top.txt");
  EXPECT_EQ(top.value[0]["folder"], "/data");
  auto lp = call(app, "long_paths", {{"id", 0}, {"limit", 10}});
  EXPECT_EQ(lp.value, json::parse(R"({"total":0,"rows":[]})"));
  // The value is the id, 4, that the builder gave to a/y.txt.
  EXPECT_EQ(call(app, "id_of_path", {{"path", "/data/a/y.txt"}}).value, 4);
  EXPECT_TRUE(call(app, "id_of_path", {{"path", "/data/nope"}}).value.is_null());
}

// The chosen measure must decide both the totals and the ranking. By size the sum is 20,000,000 +
// 100 + 300,000 = 20,300,100 and disk.img leads. By allocation it is 200,000 + 4,096 + 303,104 =
// 507,200 and pic.jpg leads. The files measure gives the same figures as size here.
TEST_F(AnalysisCommands, BreakdownsFollowTheChosenMeasure) {
  // A sparse image that takes little on disk beside a small file that takes a whole block.
  kvtest::install_index(app, kvtest::TreeBuilder("/data")
                                 .file("vm/disk.img", 20'000'000, {.alloc = 200'000})
                                 .file("notes.txt", 100, {.alloc = 4096})
                                 .file("pic.jpg", 300'000, {.alloc = 303'104})
                                 .build());
  struct Want {
    const char* metric;
    uint64_t total, top_size;
    const char* top_name;
  };
  for (const Want& w : {Want{"size", 20'300'100, 20'000'000, "disk.img"},
                        Want{"alloc", 507'200, 303'104, "pic.jpg"},
                        Want{"files", 20'300'100, 20'000'000, "disk.img"}}) {
    SCOPED_TRACE(w.metric);
    const json types = call(app, "analysis_types", {{"id", 0}, {"metric", w.metric}}).value;
    // Summed once over the categories and once over their extensions, so a measure applied at only
    // one level would show.
    uint64_t sum = 0, ext_sum = 0;
    for (const json& c : types) {
      sum += c["size"].get<uint64_t>();
      for (const json& e : c["exts"]) ext_sum += e["size"].get<uint64_t>();
    }
    EXPECT_EQ(sum, w.total);
    EXPECT_EQ(ext_sum, w.total);
    uint64_t ages = 0;
    // The loop binds to a member of the temporary result, which keeps the whole result alive until
    // the loop ends.
    for (const json& band : call(app, "analysis_ages", {{"id", 0}, {"metric", w.metric}}).value)
      ages += band["size"].get<uint64_t>();
    EXPECT_EQ(ages, w.total);
    const json top =
        call(app, "analysis_top", {{"id", 0}, {"limit", 1}, {"metric", w.metric}}).value;
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]["name"], w.top_name);
    // The breakdowns put the chosen measure under "size", but a row keeps both figures under their
    // own names, so the key depends on the measure.
    EXPECT_EQ(top[0][std::string(w.metric) == "alloc" ? "alloc" : "size"], w.top_size);
  }
  // An unknown measure is refused; it does not fall back to size.
  EXPECT_FALSE(call(app, "analysis_types", {{"id", 0}, {"metric", "disk"}}).ok);
}

TEST_F(AnalysisCommands, CopyRowsPutsATableOnTheClipboard) {
  kvtest::install_index(app, analysis_tree());
  // The id is given twice and gives two rows: duplicates are neither merged nor refused, and the
  // reply counts both.
  auto r = call(app, "copy_rows", {{"ids", {2, 2}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 2);
  const std::string header = "Name\tType\tSize\tUnit\tSize (bytes)\tFiles\tModified\tPath\r\n";
  ASSERT_EQ(clipboard.size(), 1u);
  // Rows end with CRLF as the header does. The Modified cell stays empty because the file has no
  // time.
  EXPECT_EQ(clipboard[0], header + "top.txt\tDocuments\t8\tB\t8\t1\t\t/data/top.txt\r\n" +
                              "top.txt\tDocuments\t8\tB\t8\t1\t\t/data/top.txt\r\n");
  // An empty list is not an error: the reply is 0, and the header alone still replaces what was on
  // the clipboard.
  EXPECT_EQ(call(app, "copy_rows", {{"ids", json::array()}}).value, 0);
  EXPECT_EQ(clipboard.back(), header);
}

}  // namespace
}  // namespace kv
