/*
 * Covers marks on paths, from the key that identifies a path to the marks a tree shows. A list of
 * Tag entries is changed by key, written to and read from a JSON file, and resolved against a tree
 * into a map from node id to mark, which is_kept then consults. The store and its change counter
 * are shared by the whole process, so a test that touches them resets them first and last. The
 * file tests compare exact bytes, since users' marks must survive odd names, damaged files and
 * failed saves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/index/mutate.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces the content but makes no folders. The temporary stream closes at the end of the
// statement, so the bytes are written before the next read.
void write_file(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Trailing separators go in both styles, but a root of separators alone keeps one. Windows keys
// also fold case and turn / into \, whereas Linux keys keep case because two such names can be
// different files.
TEST(TagKey, ExactOnLinuxFoldedOnWindowsAndNeverEmpty) {
  EXPECT_EQ(tag_key("D:\\Data", kWindowsStyle), "d:\\data");
  EXPECT_EQ(tag_key("d:/data/", kWindowsStyle), "d:\\data");
  EXPECT_EQ(tag_key("D:\\DATA\\\\", kWindowsStyle), "d:\\data");
  EXPECT_EQ(tag_key("/home/Ann/"), "/home/Ann");
  EXPECT_NE(tag_key("/home/ann"), tag_key("/home/Ann"));
  EXPECT_EQ(tag_key("/"), "/");
  EXPECT_EQ(tag_key("//"), "/");
}

// The result tells whether the list changed: removing an absent mark or setting the same kind
// again gives false, and the latter also keeps the old time.
TEST(SetTagEntry, SetsChangesAndRemovesByKey) {
  std::vector<Tag> list;
  EXPECT_FALSE(set_tag_entry(list, "/a", kTagNone, 5));
  EXPECT_TRUE(set_tag_entry(list, "/a//", kTagKeep, 10));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/a");
  EXPECT_FALSE(set_tag_entry(list, "/a/", kTagKeep, 20));
  EXPECT_EQ(list[0].added, 10u);
  EXPECT_TRUE(set_tag_entry(list, "/a/", kTagReview, 30));
  EXPECT_EQ(list[0].path, "/a");
  EXPECT_EQ(list[0].added, 30u);
  EXPECT_TRUE(set_tag_entry(list, "/A", kTagKeep, 40));  // another file on Linux
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(set_tag_entry(list, "/a", kTagNone, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/A");
  EXPECT_TRUE(set_tag_entry(list, "/", kTagKeep, 1));
  EXPECT_EQ(list.back().path, "/");

  // Many paths in one call act as one call per path, in order: a path given twice counts
  // once, and a key held twice by a file is found again after its first entry goes.
  std::vector<Tag> many = {{"/a", 1, 1}, {"/b", 1, 1}, {"/a", 2, 2}};
  // The first "/a" removes one entry, "/a/" removes the second, and both tries at "/x" find
  // nothing, so two changes are counted.
  EXPECT_EQ(set_tag_entries(many, {"/a", "/x", "/a/", "/x"}, kTagNone, 0), 2u);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].path, "/b");
  // "/x" is added at the end, "/x//" has the same key and kind and changes nothing, and "/b"
  // changes kind in its old place: two again.
  EXPECT_EQ(set_tag_entries(many, {"/x", "/x//", "/b"}, kTagReview, 9), 2u);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].path, "/x");
  EXPECT_EQ(many[0].added, 9u);

  std::vector<Tag> win;
  set_tag_entry(win, "D:\\Data", kTagKeep, 1, kWindowsStyle);
  EXPECT_TRUE(set_tag_entry(win, "d:/data/", kTagReview, 2, kWindowsStyle));
  // A change through another spelling keeps the text first stored; only the kind and time are
  // replaced.
  EXPECT_EQ(win[0].path, "D:\\Data");
  set_tag_entry(win, "E:/x/", kTagKeep, 3, kWindowsStyle);
  EXPECT_EQ(win[1].path, "E:/x/");  // only backslashes are dropped from the Windows text
}

TEST(MarksFile, WrittenFormRoundTripsAndDamageReadsAsEmpty) {
  kvtest::TempEnv env;
  const std::string p = env.path("kvdata/sub/tags.json");
  // The path needs escaping for both a backslash and a quote, and the second time is the largest
  // 64-bit value, which would lose digits if it passed through a double.
  std::vector<Tag> list = {{"/a\\\"b", 1, 1700000000}, {"/c", 2, 18446744073709551615ull}};
  ASSERT_TRUE(save_tags(list, p).has_value());
  EXPECT_EQ(read_file(p),
            "{\n  \"list\": [\n    {\n      \"path\": \"/a\\\\\\\"b\",\n      \"kind\": 1,\n      "
            "\"added\": 1700000000\n"
            "    },\n    {\n      \"path\": \"/c\",\n      \"kind\": 2,\n      \"added\": "
            "18446744073709551615\n    }\n  ]\n}");
  auto back = load_tags(p);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].path, "/a\\\"b");
  EXPECT_EQ(back[1].added, 18446744073709551615ull);
  ASSERT_TRUE(save_tags({}, p).has_value());
  EXPECT_EQ(read_file(p), "{\n  \"list\": []\n}");

  // One bad entry makes the whole file count as damaged, so no partial list is returned. The cases
  // include a missing or repeated field, a kind outside 0 to 255, text after the end, and
  // pathBytes with an odd digit count, non-hex digits or a wrong type.
  const char* damaged[] = {
      "",
      "{",
      "[]",
      R"({"list":{}})",
      R"({"list":[{"path":"/a","kind":1}]})",
      R"({"list":[{"path":"/a","kind":256,"added":1}]})",
      R"({"list":[{"path":"/a","kind":-1,"added":1}]})",
      R"({"list":[{"path":"/a","kind":1,"added":1.5}]})",
      R"({"list":[{"path":"/a","kind":1,"kind":2,"added":1}]})",
      R"({"list":[]} x)",
      R"({"list":[{"path":5,"kind":1,"added":1}]})",
      R"({"list":[{"path":"/a","pathBytes":"2f6","kind":1,"added":1}]})",
      R"({"list":[{"path":"/a","pathBytes":"2fzz","kind":1,"added":1}]})",
      R"({"list":[{"path":"/a","pathBytes":47,"kind":1,"added":1}]})",
  };
  for (const char* d : damaged) {
    write_file(p, d);
    // Googletest allows one stderr capture at a time, so each round must fetch its text before the
    // next begins.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_tags(p).empty()) << d;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[tags] the marks file " + p + " is damaged ("), std::string::npos) << log;
  }
  // Unknown fields, another field order and a kind without a known meaning are not damage; the
  // kind is kept as read.
  write_file(p, R"( {"other":1,"list":[{"added":3,"extra":true,"kind":9,"path":"/z"}]} )");
  auto odd = load_tags(p);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].kind, 9);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_tags(env.path("kvdata/missing.json")).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no file yet is no failure
}

TEST(MarksFile, ASaveOverADamagedFileKeepsItBeside) {
  kvtest::TempEnv env;
  const std::string p = env.path("kvdata/tags.json");
  std::filesystem::create_directories(env.path("kvdata"));
  // The repeated "kind" makes the file damaged although it plainly holds a user's mark, which is
  // why a later save must not destroy it.
  const std::string damaged = R"({"list":[{"path":"/mine","kind":1,"kind":2,"added":1}]})";
  write_file(p, damaged);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_tags(p).empty());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(save_tags({{"/new", 1, 2}}, p).has_value());
  // The old bytes must be kept exactly, so the marks can still be recovered by hand.
  EXPECT_EQ(read_file(p + ".damaged"), damaged);
  ASSERT_EQ(load_tags(p).size(), 1u);
  ASSERT_TRUE(save_tags({}, p).has_value());  // a good file is replaced, nothing more kept
  EXPECT_FALSE(std::filesystem::exists(p + ".damaged-2"));
}

TEST(MarksFile, NamesThatAreNotUtf8KeepTheirBytesInReadableJson) {
  kvtest::TempEnv env;
  const std::string p = env.path("kvdata/tags.json");
  // The first two paths look alike once their bad byte is replaced, so only the stored bytes can
  // tell them apart after loading.
  const std::vector<Tag> list = {
      {"/d/bad\xFEname", 1, 5}, {"/d/bad\xFFname", 2, 6}, {"/d/caf\xC3\xA9", 1, 7}};
  ASSERT_TRUE(save_tags(list, p).has_value());
  const std::string text = read_file(p);
  EXPECT_TRUE(json::accept(text));
  // The readable path holds U+FFFD, while pathBytes spells the whole path in hex, with fe for the
  // bad byte. A valid UTF-8 path, such as the third one, gets no pathBytes.
  EXPECT_NE(text.find("\"path\": \"/d/bad\xEF\xBF\xBDname\",\n      \"pathBytes\": "
                      "\"2f642f626164fe6e616d65\",\n      \"kind\": 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"path\": \"/d/caf\xC3\xA9\",\n      \"kind\""), std::string::npos);
  auto back = load_tags(p);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i].path, list[i].path) << i;
}

TEST(MarksFile, AFailedSaveLeavesThePreviousFile) {
  kvtest::TempEnv env;
  const std::string dir = env.path("kvdata/locked");
  const std::string p = dir + "/tags.json";
  ASSERT_TRUE(save_tags({{"/old", 1, 1}}, p).has_value());
  const std::string before = read_file(p);
  // The immutable flag stops files being created or renamed in the folder, though an existing file
  // could still be written in place. Setting it needs privileges and support from the file system,
  // hence the skip.
  if (std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system refuses chattr +i";
  auto r = save_tags({{"/new", 2, 2}}, p);
  // Cleared before the checks: a failed ASSERT leaves the test at once, and a folder still flagged
  // could not be removed.
  std::system(("chattr -i '" + dir + "'").c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().rfind("Could not save the marks: ", 0), 0u);
  EXPECT_EQ(read_file(p), before);
  // A failed save must leave no temporary file next to the marks.
  for (auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "tags.json");
}

TEST(Marks, KeepCoversTheSubtreeAndResolvesOnARoot) {
  Tree t = TreeBuilder("/").file("home/ann/a.txt", 1).file("home/bob/b.txt", 1).build();
  const NodeId ann = *find_by_path(t, "/home/ann"), a = *find_by_path(t, "/home/ann/a.txt");
  const NodeId b = *find_by_path(t, "/home/bob/b.txt");
  // "/nowhere" is not in the tree and is dropped, so three marks give two entries.
  TagMap m = ids_for_paths(
      {{"/home/ann", kTagKeep, 1}, {"/home/ann/a.txt", kTagReview, 1}, {"/nowhere", 1, 1}}, t);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(is_kept(t, m, a));  // review below a kept folder is still kept
  EXPECT_TRUE(is_kept(t, m, ann));
  EXPECT_FALSE(is_kept(t, m, b));
  // Only a keep mark protects what lies below it; a review mark on a parent does not.
  EXPECT_FALSE(is_kept(t, ids_for_paths({{"/home", kTagReview, 1}}, t), a));

  // The root "/" keeps its key and takes the mark.
  TagMap root = ids_for_paths({{"/", kTagKeep, 1}}, t);
  EXPECT_EQ(root.count(0), 1u);
  EXPECT_TRUE(is_kept(t, root, b));
  // A Windows drive root is stored without its backslash and still resolves.
  Tree c = TreeBuilder("C:\\").file("x", 1).build();
  std::vector<Tag> win;
  set_tag_entry(win, full_path(c, 0, kWindowsStyle), kTagKeep, 1, kWindowsStyle);
  EXPECT_EQ(win[0].path, "C:");
  EXPECT_EQ(ids_for_paths(win, c, kWindowsStyle).count(0), 1u);

  // Removed nodes lose their entry.
  remove_subtree(t, ann);
  // The stored mark still names the path, but the path no longer resolves to a node.
  EXPECT_EQ(ids_for_paths({{"/home/ann", kTagKeep, 1}}, t).size(), 0u);
}

TEST(Marks, RefreshFollowsTheStoreAndTheTree) {
  kvtest::TempEnv env;
  reset_tag_store_for_tests();
  Tree t = TreeBuilder("/r").file("a", 1).file("b", 1).build();
  {
    auto st = lock_tag_store();
    st.list.push_back({"/r/a", kTagKeep, 1});
  }
  // Writing to the list directly does not announce a change, so the counter is raised by hand; the
  // refresh then records the value it has caught up with.
  tag_change_counter().fetch_add(1);
  refresh_tag_map(t);
  EXPECT_EQ(t.tag_map.size(), 1u);
  EXPECT_EQ(t.tag_refresh_counter, tag_change_counter().load());
  remove_subtree(t, 1);
  // The counter has not moved since the last refresh, so the removal in the tree alone must cause
  // the map to be rebuilt.
  refresh_tag_map(t);
  EXPECT_TRUE(t.tag_map.empty());
  Tree unfinished = TreeBuilder("/r").file("a", 1).build(false);
  refresh_tag_map(unfinished);
  // A tree still being filled is left alone and does not record the counter, so it is not taken
  // for up to date later.
  EXPECT_EQ(unfinished.tag_refresh_counter, 0u);
  reset_tag_store_for_tests();
}

}  // namespace
}  // namespace kv
