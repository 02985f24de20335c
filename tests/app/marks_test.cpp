/*
 * Drives the mark commands through the dispatcher and checks them from several sides: the reply,
 * the marks in memory and the JSON file they are saved to. The store belongs to the process and
 * not to an AppState, so the fixture empties it around each test. Marks are held by path while the
 * page speaks in node ids, so the tests cover the step between the two: before a scan, after it,
 * once a node is removed and when two names look alike. Kind 1 keeps an item and everything below
 * it, kind 2 is for review.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/index/mutate.h"
#include "core/index/tags.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// The arguments go through text and back so that they reach the command as parsed JSON: a literal
// 1 is held as a signed integer, a parsed 1 as an unsigned one.
kvtest::Result call(AppState& app, std::string_view name, const json& args = json::object()) {
  return kvtest::call(app, name, json::parse(args.dump()));
}

// A file that is missing reads as an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every test starts with an empty store and its own data folder.
class MarksCommands : public testing::Test {
 protected:
  // Clearing before the test as well covers marks left by tests outside this fixture.
  void SetUp() override { reset_tag_store_for_tests(); }
  void TearDown() override { reset_tag_store_for_tests(); }
  std::string tags_file() const { return env.path("kvdata/tags.json"); }
  // ids: 1 docs/ 2 top.txt 3 docs/a.txt 4 docs/sub/ 5 docs/sub/b.txt
  void scan() {
    // Ids go level by level, not in the order of the calls: docs/sub/b.txt is added last but
    // top.txt, added second, gets id 2. The root is 0, so 6 is the first id that does not exist.
    kvtest::install_index(app, TreeBuilder("/data")
                                   .file("docs/a.txt", 5)
                                   .file("top.txt", 7)
                                   .file("docs/sub/b.txt", 3)
                                   .build());
  }
  // Declared before the app, so the private folders outlive it.
  kvtest::TempEnv env;
  AppState app;
};

TEST_F(MarksCommands, SetTagClampsCountsChangesAndLogsTheKindGiven) {
  EXPECT_EQ(call(app, "set_tag", {{"ids", {1}}, {"kind", 1}}).error, "Nothing scanned yet");
  scan();
  testing::internal::CaptureStderr();
  // The same id twice counts as one change. Kind 7 is stored as 2, while the log keeps the 7 it
  // was given.
  auto r = call(app, "set_tag", {{"ids", {3, 3}}, {"kind", 7}});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 1);
  EXPECT_NE(log.find(" ms [tags] 1 item(s) marked 7\n"), std::string::npos) << log;
  auto list = load_tags(tags_file());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/data/docs/a.txt");
  EXPECT_EQ(list[0].kind, kTagReview);

  // The same kind again changes nothing and writes nothing.
  std::filesystem::remove(tags_file());
  // Kind 2 equals what the 7 was stored as. The file was deleted first because a save of the same
  // content could not be seen otherwise.
  EXPECT_EQ(call(app, "set_tag", {{"ids", {3}}, {"kind", 2}}).value, 0);
  EXPECT_FALSE(std::filesystem::exists(tags_file()));
  EXPECT_EQ(call(app, "set_tag", {{"ids", json::array()}, {"kind", 1}}).value, 0);
  EXPECT_EQ(call(app, "set_tag", {{"ids", {2}}, {"kind", 0}}).value, 0);

  // One bad id refuses the whole call: 2 stands before the 6 and 1 after it, yet neither is marked
  // and the list still holds only item 3.
  auto bad = call(app, "set_tag", {{"ids", {2, 6, 1}}, {"kind", 1}});
  EXPECT_EQ(bad.error, "Item 6 does not exist");
  auto rows = call(app, "tag_list").value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], 3);
}

TEST_F(MarksCommands, KeepMarksReachEverythingBelowIncludingFromTheRoot) {
  scan();
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {1}}, {"kind", 1}}).ok);
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {5}}, {"kind", 2}}).ok);
  // Item 5 has its own review mark and is still kept through docs. 2 is not kept and 99 does not
  // exist, so both drop out; the repeated 5 is answered again, which makes the rows 5, 1, 5.
  auto kept = call(app, "kept_among", {{"ids", {5, 2, 1, 99, 5}}});
  ASSERT_TRUE(kept.ok) << kept.error;
  ASSERT_EQ(kept.value.size(), 3u);
  EXPECT_EQ(kept.value[0]["id"], 5);
  EXPECT_EQ(kept.value[0]["tag"], 2);
  EXPECT_EQ(kept.value[0]["kept"], true);
  EXPECT_EQ(kept.value[0]["folder"], "/data/docs/sub");
  EXPECT_EQ(kept.value[1]["id"], 1);
  EXPECT_EQ(call(app, "kept_among", {{"ids", {99, 100}}}).value, json::array());

  // A keep mark on the scan root covers the whole tree.
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {0}}, {"kind", 1}}).ok);
  // Item 2 has no mark of its own; only the root's reaches it.
  EXPECT_EQ(call(app, "kept_among", {{"ids", {2}}}).value.size(), 1u);
  // By size docs comes first, with 5 + 3 = 8 bytes against 7 for top.txt.
  auto page = call(app, "children",
                   {{"id", 0}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 9}});
  EXPECT_EQ(page.value["rows"][0]["tag"], 1);  // docs
}

TEST_F(MarksCommands, PathMarksListAndRemove) {
  // A path can be marked with nothing scanned. The slashes at the end are cut off and kind 9
  // becomes 2.
  ASSERT_TRUE(call(app, "set_tag_path", {{"path", "/data/top.txt//"}, {"kind", 9}}).ok);
  ASSERT_TRUE(call(app, "set_tag_path", {{"path", "/elsewhere"}, {"kind", 1}}).ok);
  auto before = call(app, "tag_list").value;
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["path"], "/elsewhere");  // keep marks first
  EXPECT_EQ(before[1]["path"], "/data/top.txt");
  EXPECT_EQ(before[1]["kind"], 2);
  // Without an index there is no node to take an id or a size from; the same row gains both after
  // the scan below.
  EXPECT_EQ(before[1]["id"], nullptr);
  EXPECT_EQ(before[1]["size"], nullptr);
  EXPECT_EQ(before[1]["isDir"], false);

  scan();
  auto after = call(app, "tag_list").value;
  EXPECT_EQ(after[1]["id"], 2);
  EXPECT_EQ(after[1]["size"], 7);
  // rfind from position 0 matches only at the start, so this pins the order of the keys and leaves
  // the value of "added" open.
  EXPECT_EQ(dump_compact(after[1]).rfind(R"({"path":"/data/top.txt","kind":2,"added":)", 0), 0u);

  EXPECT_EQ(call(app, "remove_tag", {{"path", "/data/TOP.txt"}}).value,
            nullptr);  // another file here
  EXPECT_EQ(call(app, "tag_list").value.size(), 2u);
  EXPECT_EQ(call(app, "remove_tag", {{"path", "/data/top.txt/"}}).value, nullptr);
  EXPECT_EQ(call(app, "remove_tag", {{"path", "/elsewhere"}}).value, nullptr);
  // Removing the last mark leaves a file with an empty list, not a missing file.
  EXPECT_EQ(read_file(tags_file()), "{\n  \"list\": []\n}");
}

TEST_F(MarksCommands, TagListOrdersNewestFirstAndDropsRemovedNodes) {
  {
    // The store's lock is held only in this block, so it is free again when the commands run.
    auto st = lock_tag_store();
    st.list = {{"/data/a", 2, 5},
               {"/data/docs", 1, 10},
               {"/data/b", 2, 9},
               {"/data/c", 2, 5},
               {"/data/top.txt", 1, 20}};
  }
  // The list was filled past the commands, so the test raises the change counter itself.
  tag_change_counter().fetch_add(1);
  auto state = kvtest::install_index(
      app, TreeBuilder("/data").file("docs/a.txt", 5).file("top.txt", 7).build());
  std::vector<std::string> order;
  for (const json& r : call(app, "tag_list").value) order.push_back(r["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"/data/top.txt", "/data/docs", "/data/b", "/data/a",
                                             "/data/c"}));
  EXPECT_EQ(call(app, "kept_among", {{"ids", {3}}}).value.size(), 1u);
  {
    std::lock_guard lk(state->mutex);
    // Takes docs and, with it, item 3 out of the tree; the stored mark on /data/docs is not
    // touched.
    remove_subtree(state->tree, 1);
  }
  auto rows = call(app, "tag_list").value;
  EXPECT_EQ(rows[1]["path"], "/data/docs");
  EXPECT_EQ(rows[1]["id"], nullptr);
  // The mark is still in the list, but a removed item is no longer reported as kept.
  EXPECT_TRUE(call(app, "kept_among", {{"ids", {3}}}).value.empty());
}

// Two names that differ only in bytes that are not UTF-8 read alike on screen; each keeps its
// own mark, also once the store is read back from its file as after a restart.
TEST_F(MarksCommands, NamesThatReadAlikeAreMarkedApartAcrossARestart) {
  // Neither 0xFE nor 0xFF can occur in UTF-8, so each such byte is shown as one U+FFFD and both
  // names give this same text.
  const std::string shown = "/data/bad\xEF\xBF\xBD\xEF\xBF\xBDname";
  auto state = kvtest::install_index(app, TreeBuilder("/data")
                                              .file("bad\xFE\xFEname", 1)
                                              .file("bad\xFF\xFFname", 2)
                                              .file("other", 3)
                                              .build());
  ASSERT_EQ(call(app, "set_tag", {{"ids", {2}}, {"kind", 1}}).value, 1);
  auto check = [&](const char* when) {
    auto rows = call(app, "tag_list").value;
    ASSERT_EQ(rows.size(), 1u) << when;
    EXPECT_EQ(rows[0]["id"], 2) << when;
    EXPECT_EQ(rows[0]["path"], shown) << when;
    auto kept = call(app, "kept_among", {{"ids", {1, 2}}}).value;
    ASSERT_EQ(kept.size(), 1u) << when;
    EXPECT_EQ(kept[0]["id"], 2) << when;
    // Sorted by name, the two look-alikes come before "other"; only the second of them may carry
    // the mark.
    auto page = call(app, "children",
                     {{"id", 0}, {"sort", "name"}, {"desc", false}, {"offset", 0}, {"limit", 9}});
    EXPECT_EQ(page.value["rows"][0]["tag"], 0) << when;
    EXPECT_EQ(page.value["rows"][1]["tag"], 1) << when;
  };
  check("in memory");
  // The raw name is not UTF-8, yet the file must stay valid JSON or it could not be read back.
  EXPECT_TRUE(json::accept(read_file(tags_file())));
  // Empties the memory only; the data folder stays, so the marks checked next must come from the
  // file.
  reset_tag_store_for_tests();
  kvtest::install_index(app, TreeBuilder("/data")
                                 .file("bad\xFE\xFEname", 1)
                                 .file("bad\xFF\xFFname", 2)
                                 .file("other", 3)
                                 .build());
  check("after a restart");

  // The page has only the display text; it still removes the mark it was shown.
  ASSERT_TRUE(call(app, "remove_tag", {{"path", shown}}).ok);
  EXPECT_TRUE(call(app, "tag_list").value.empty());
}

TEST_F(MarksCommands, AFailedSaveIsReportedAndTheMarkStaysInMemory) {
  scan();
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {2}}, {"kind", 1}}).ok);
  const std::string before = read_file(tags_file());
  const std::string dir = env.path("kvdata");
  // An immutable folder refuses new, renamed and deleted entries even to root, whom plain
  // permissions would not stop. Setting the flag needs privileges, hence the skip.
  if (std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system refuses chattr +i";
  auto r = call(app, "set_tag", {{"ids", {3}}, {"kind", 1}});
  auto p = call(app, "set_tag_path", {{"path", "/x"}, {"kind", 1}});
  // Cleared before the first check, since a folder with the flag still on could not be deleted
  // after the test.
  std::system(("chattr -i '" + dir + "'").c_str());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Could not save the marks: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("(os error"), std::string::npos) << r.error;
  EXPECT_EQ(p.error.rfind("Could not save the marks: ", 0), 0u) << p.error;
  EXPECT_EQ(read_file(tags_file()), before);
  EXPECT_EQ(call(app, "kept_among", {{"ids", {3}}}).value.size(), 1u);
  // Items 2 and 3 and the path /x; item 5 below makes it four in the file.
  EXPECT_EQ(call(app, "tag_list").value.size(), 3u);
  // The next save that works writes everything.
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {5}}, {"kind", 2}}).ok);
  EXPECT_EQ(load_tags(tags_file()).size(), 4u);
}

}  // namespace
}  // namespace kv
