/*
 * Checks the walk between node ids and paths in both directions, and the walks over a subtree.
 * full_path climbs from a node to the root, while find_by_path and PathLookup go down from the
 * root by name, in Linux or Windows style. Removed nodes keep their slots but must not be found or
 * counted. Expected ids rely on the builder numbering nodes level by level, siblings in the order
 * they were added.
 */
#include <gtest/gtest.h>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// A root that already ends in a separator gets no second one: "/" plus "etc" is "/etc", whereas
// "/data" needs one added before "x".
TEST(FullPath, JoinsWithOneSeparatorInEitherStyle) {
  Tree win = TreeBuilder("C:\\").file("Users/Public/a.txt", 1).build();
  EXPECT_EQ(full_path(win, 0, kWindowsStyle), "C:\\");
  EXPECT_EQ(full_path(win, 1, kWindowsStyle), "C:\\Users");
  EXPECT_EQ(full_path(win, 3, kWindowsStyle), "C:\\Users\\Public\\a.txt");

  Tree root = TreeBuilder("/").file("etc/x", 1).build();
  EXPECT_EQ(full_path(root, 0), "/");
  EXPECT_EQ(full_path(root, 2), "/etc/x");
  Tree data = TreeBuilder("/data").file("x", 1).build();
  EXPECT_EQ(full_path(data, 1), "/data/x");
}

// Users and Gone take ids 1 and 2, so Public is 3. Repeated and trailing separators are skipped,
// and a path below the removed folder no longer resolves.
TEST(FindByPath, WindowsStyleFoldsCaseAndSlashes) {
  Tree t = TreeBuilder("C:\\").file("Users/Public/a.txt", 1).file("Gone/b", 1).build();
  const NodeId gone = *find_by_path(t, "C:\\Gone", kWindowsStyle);
  remove_subtree(t, gone);
  struct Case {
    const char* path;
    std::optional<NodeId> want;
  } cases[] = {
      {"c:/users/PUBLIC", 3},
      {"C:\\\\Users\\\\", 1},
      {"C:\\", 0},
      {"c:\\\\", 0},
      {"D:\\Users", std::nullopt},
      {"C:\\Gone\\b", std::nullopt},
      {"C:\\Users\\Nobody", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_by_path(t, c.path, kWindowsStyle), c.want) << c.path;
}

// "/database" begins with the root's text but goes on without a separator, so it lies outside the
// tree. A backslash is an ordinary name character on Linux and does not split "/data\base".
TEST(FindByPath, LinuxIsExactAndTheRootEndsAtASeparator) {
  Tree t = TreeBuilder("/data").file("A.txt", 1).file("a.txt", 2).file("base", 3).build();
  struct Case {
    const char* path;
    std::optional<NodeId> want;
  } cases[] = {
      {"/data", 0},
      {"/data/", 0},
      {"/data//A.txt", 1},
      {"/data/a.txt", 2},
      {"/DATA/a.txt", std::nullopt},
      {"/database", std::nullopt},
      {"/data\\base", std::nullopt},
      {"/data/base/", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(find_by_path(t, c.path), c.want) << c.path;

  Tree slash = TreeBuilder("/").file("etc/x", 1).build();
  EXPECT_EQ(find_by_path(slash, "/"), NodeId{0});
  EXPECT_EQ(find_by_path(slash, "/etc/x"), NodeId{2});
  // A tree without nodes has no root to compare with, so even "/" finds nothing.
  EXPECT_EQ(find_by_path(Tree{}, "/"), std::nullopt);
}

TEST(Names, InvalidBytesShowAsReplacementButFileCallsKeepThem) {
  // An unpaired surrogate as WTF-8 (ED A0 80), and a Latin-1 byte that Linux may hand out.
  Tree t = TreeBuilder("/r").file("a\xED\xA0\x80.txt", 1).file("b\xE9", 1).build();
  // Each of the three invalid bytes becomes its own U+FFFD, so the shown name is longer than the
  // stored one.
  EXPECT_EQ(node_name_text(t, 1), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(full_path(t, 2), "/r/b\xEF\xBF\xBD");
  // File calls need the raw byte E9; the shown text would name a file that does not exist.
  EXPECT_EQ(node_path_bytes(t, 2), "/r/b\xE9");
  // The shown text also leads back to the node, so a path taken from the display can be looked up.
  EXPECT_EQ(find_by_path(t, "/r/b\xEF\xBF\xBD"), NodeId{2});
}

// A folder looked into again is searched through its name index: the answers must stay those
// of the slot-order search (removed children never match, the first of equal names wins).
TEST(PathLookup, RepeatedLookupsInAWideFolderMatchTheSlotSearch) {
  TreeBuilder b("/w");
  for (int i = 0; i < 200; ++i) b.file("f" + std::to_string(i), 1);
  b.file("bad\xFEname", 1).file("bad\xFFname", 2).file("Gone", 3);
  Tree t = b.build();
  // f0 to f199 hold ids 1 to 200, and the three names added after them follow.
  const NodeId fe = 201, ff = 202, gone = 203;
  remove_subtree(t, gone);
  for (NameMatch m : {NameMatch::Exact, NameMatch::Display}) {
    PathLookup look(t, m);
    // The same object answers all rounds, so later rounds can use what earlier ones built, and
    // hits and misses must stay the same.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(look.find("/w/f199"), NodeId{200});
      EXPECT_EQ(look.find("/w/Gone"), std::nullopt);
      EXPECT_EQ(look.find("/w/nothing"), std::nullopt);
      EXPECT_EQ(look.find("/w/bad\xFFname"),
                m == NameMatch::Exact ? std::optional(ff) : std::nullopt);
      // Both names read "bad\uFFFDname"; by display the first one is found.
      EXPECT_EQ(look.find("/w/bad\xEF\xBF\xBDname"),
                m == NameMatch::Display ? std::optional(fe) : std::nullopt);
    }
  }
  // Each path resumes below the folder it shares whole with the one before, never inside a
  // name that merely begins alike.
  Tree m = TreeBuilder("/m").file("d/x", 1).file("d/xy", 1).file("dd/x", 1).build();
  // One object runs through all the steps because their order is the test: each find may reuse
  // folders from the one before. "/m/d/xy" must not resume inside "x", and "/m/d/x" must still be
  // found after the misses below "nope".
  PathLookup seq(m, NameMatch::Exact);
  const std::pair<const char*, std::optional<NodeId>> steps[] = {
      {"/m/d/x", 3},     {"/m/d/xy", 4},      {"/m/dd/x", 5}, {"/m/d", 1}, {"/m/d/x/", 3},
      {"/m/d/nope", {}}, {"/m/d/nope/x", {}}, {"/m/d/x", 3},  {"/m", 0},   {"/m/dd/x", 5}};
  for (const auto& [path, want] : steps) EXPECT_EQ(seq.find(path), want) << path;

  Tree c = TreeBuilder("C:\\").file("x/A", 1).file("x/a", 2).build();
  PathLookup folded(c, NameMatch::Exact, kWindowsStyle);
  EXPECT_EQ(folded.find("c:/X/a"), NodeId{2});  // the first of two names equal but for case
}

TEST(SubtreeWalks, LeaveOutRemovedAndEmptyFiles) {
  Tree t = TreeBuilder("/r")
               .file("d/v.mp4", 100)
               .file("d/e.txt", 0)
               .file("d/sub/p.png", 7)
               .file("gone/z.mp4", 50)
               .file("top.txt", 3)
               .build();
  NodeId d = *find_by_path(t, "/r/d"), gone = *find_by_path(t, "/r/gone");
  remove_subtree(t, gone);
  std::array<uint64_t, 10> sums{};
  category_sizes_under(t, 0, sums);
  // 100 rather than 150, because the 50 bytes of the removed z.mp4 do not count.
  EXPECT_EQ(sums[1], 100u);
  EXPECT_EQ(sums[2], 7u);
  EXPECT_EQ(sums[4], 3u);
  std::array<uint64_t, 10> none{};
  // Starting at a removed folder adds nothing, though the node itself can still be named by its
  // id.
  category_sizes_under(t, gone, none);
  EXPECT_EQ(none, (std::array<uint64_t, 10>{}));

  std::vector<NodeId> files;
  nonempty_files_under(t, d, files);
  // Depth first, the last child of each folder first.
  EXPECT_EQ(files, (std::vector<NodeId>{*find_by_path(t, "/r/d/sub/p.png"),
                                        *find_by_path(t, "/r/d/v.mp4")}));
  // Only top.txt is left: "gone" was removed and e.txt is empty.
  auto link = file_ids_for_link_count(
      t, {gone, *find_by_path(t, "/r/top.txt"), *find_by_path(t, "/r/d/e.txt")});
  EXPECT_EQ(link, (std::vector<NodeId>{*find_by_path(t, "/r/top.txt")}));
}

TEST(SubtreeWalks, ChildrenByNameIsExactOnLinuxAndFoldedOnWindows) {
  Tree t = TreeBuilder("/r").file("Read.me", 1).file("read.ME", 2).build();
  std::map<std::string, NodeId> exact, folded;
  // Ids 1 and 2 are the two files; 3 is the end of the range and is not read.
  index_children_by_name(t, 1, 3, exact);
  index_children_by_name(t, 1, 3, folded, kWindowsStyle);
  EXPECT_EQ(exact.size(), 2u);
  ASSERT_EQ(folded.size(), 1u);
  // When folded names collide, the later id replaces the earlier one, unlike PathLookup, where the
  // first of the equal names wins.
  EXPECT_EQ(folded.at("read.me"), 2u);
}

}  // namespace
}  // namespace kv
