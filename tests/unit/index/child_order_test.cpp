/*
 * Pins down the order in which a folder's children are listed, for full lists, the top five and
 * cached lists. Small trees are built with known ids, asked for an order, then damaged, pruned or
 * grown and asked again. The answer must be the same whether it comes from the order stored in the
 * tree or is sorted afresh. The cache tests compare list addresses to tell reuse from rebuilding,
 * and contents to check the result.
 */
#include <gtest/gtest.h>

#include "core/index/child_order.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;
using Ids = std::vector<NodeId>;

// Descending is the exact reverse of ascending, ties included, but the keys break ties
// differently. Ids 1, 2 and 3 all have size 10: ascending gives 3, 2, 1. By mtime, ids 1 and 2 tie
// at 7 and ascending gives 1, 2. "Readme" and "README" are equal once lower-cased, so the lower id
// 1 comes first.
TEST(SortedChildren, TieRulesOfEveryKey) {
  // ids 1..4 under the root
  Tree t = TreeBuilder("/r")
               .file("Readme", 10, {.alloc = 4096, .mtime = 7})
               .file("b", 10, {.alloc = 4096, .mtime = 7})
               .file("README", 10, {.alloc = 4096, .mtime = 9})
               .file("a", 20, {.alloc = 8192, .mtime = 1})
               .build();
  struct Case {
    SortKey key;
    bool desc;
    Ids want;
  } cases[] = {
      {SortKey::Size, false, {3, 2, 1, 4}},  {SortKey::Size, true, {4, 1, 2, 3}},
      {SortKey::Alloc, false, {3, 2, 1, 4}}, {SortKey::Alloc, true, {4, 1, 2, 3}},
      {SortKey::Mtime, false, {4, 1, 2, 3}}, {SortKey::Mtime, true, {3, 2, 1, 4}},
      {SortKey::Name, false, {4, 2, 1, 3}},  {SortKey::Name, true, {3, 1, 2, 4}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sorted_children(t, 0, c.key, c.desc), c.want) << int(c.key) << " desc=" << c.desc;
  // The stored order (fast path) agrees with the reverse of the ascending sort.
  Tree unfinal = t;
  unfinal.finalized = false;
  EXPECT_EQ(sorted_children(unfinal, 0, SortKey::Size, true),
            sorted_children(t, 0, SortKey::Size, true));
}

TEST(SortedChildren, NameKeysUseFullUnicodeLowerCase) {
  Tree t = TreeBuilder("/r")
               .file("b.txt", 1)
               .file("A.txt", 1)
               .file("\xC3\xA4.txt", 1)      // ä
               .file("\xCE\xA3\xCE\xB1", 1)  // Σα: σ before a letter
               .file("\xCE\xB1\xCE\xA3", 1)  // αΣ: final ς
               .file("x\xED\xA0\x80", 1)     // an unpaired surrogate
               .build();
  EXPECT_EQ(lower_name(t, 4), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(lower_name(t, 5), "\xCE\xB1\xCF\x82");
  // Each of the three surrogate bytes becomes its own replacement character (EF BF BD), not one
  // for the whole sequence.
  EXPECT_EQ(lower_name(t, 6), "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The lower-cased names start with bytes 61, 62, 78, C3, CE and CF, which is the expected order
  // 2, 1, 6, 3, 5, 4.
  Ids asc = sorted_children(t, 0, SortKey::Name, false);
  EXPECT_EQ(Ids(asc.begin(), asc.begin() + 4), (Ids{2, 1, 6, 3}));
  EXPECT_EQ(Ids(asc.begin() + 4, asc.end()), (Ids{5, 4}));  // ς (CF 82) before σ (CF 83)
}

// Both folders hold two files, so the counts tie and the expected order is that of their sizes,
// 500 bytes for id 1 and 300 for id 2.
TEST(SortedChildren, FilesAndDirsTieOnSize) {
  Tree t = TreeBuilder("/r")
               .file("big/a", 250)
               .file("big/b", 250)
               .file("small/a", 150)
               .file("small/b", 150)
               .build();
  EXPECT_EQ(sorted_children(t, 0, SortKey::Files, false), (Ids{2, 1}));
  EXPECT_EQ(sorted_children(t, 0, SortKey::Files, true), (Ids{1, 2}));
}

TEST(SortedChildren, RemovedChildrenAreNeverListed) {
  Tree t = TreeBuilder("/r").file("d/a", 1).file("d/b", 2).file("e/x", 5).build();
  const NodeId d = *find_by_path(t, "/r/d");
  remove_subtree(t, *find_by_path(t, "/r/d/b"));
  for (SortKey k : {SortKey::Size, SortKey::Name})
    for (bool desc : {false, true})
      EXPECT_EQ(sorted_children(t, d, k, desc), (Ids{*find_by_path(t, "/r/d/a")}));
  const NodeId e = *find_by_path(t, "/r/e");
  remove_subtree(t, *find_by_path(t, "/r/e/x"));
  EXPECT_TRUE(sorted_children(t, e, SortKey::Size, true).empty());
  EXPECT_TRUE(
      sorted_children(t, *find_by_path(t, "/r/d/a"), SortKey::Size, true).empty());  // a file
}

TEST(SortedChildren, StoredOrderOfTheWrongLengthIsNotTrusted) {
  Tree t = TreeBuilder("/r").file("a", 1).file("b", 3).file("c", 2).build();
  // Taken while the stored order is intact: sizes 3, 2, 1 give ids 2, 3, 1. With only three
  // children the top five are the same list.
  Ids want = sorted_children(t, 0, SortKey::Size, true);
  t.child_order.resize(2);  // as a damaged saved index could bring it
  EXPECT_FALSE(child_order_usable(t, 0));
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, true), want);
  EXPECT_EQ(select_top_children(t, 0), want);
  t.child_order = {0, 0, 0, 0};  // right length, foreign entries
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, true), want);
  EXPECT_EQ(select_top_children(t, 0), want);
  // The root's children are ids 1 to 3, so their slots now hold 7, 9 and 99 in a tree of four
  // nodes; using them unchecked would read past the node array.
  t.child_order = {0, 7, 9, 99};  // entries beyond the node array
  EXPECT_EQ(select_top_children(t, 0), want);
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, true), want);
}

TEST(TopChildren, FiveLargestLowerIdFirst) {
  TreeBuilder b("/r");
  for (int i = 0; i < 8; ++i) b.file("f" + std::to_string(i), i % 3 == 0 ? 50 : i);
  Tree t = b.build();
  Ids want = {1, 4, 7, 8, 6};  // sizes 50,50,50,7,5
  EXPECT_EQ(select_top_children(t, 0), want);
  // Without the finalized mark the same five, ties included, must still come out.
  t.finalized = false;
  EXPECT_EQ(select_top_children(t, 0), want);
}

TEST(ChildOrderCache, ReusesTheListUntilTheTreeOrIndexChanges) {
  Tree t = TreeBuilder("/r").file("a", 1).file("b", 2).file("c/x", 3).build();
  ChildOrderCache cache;
  // Holding the returned pointers keeps the old lists alive, so a new list cannot reuse their
  // address and the pointer comparisons stay meaningful.
  auto first = cached_child_order(cache, 1, t, 0, SortKey::Name, false);
  auto again = cached_child_order(cache, 1, t, 0, SortKey::Name, false);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(cached_child_order(cache, 2, t, 0, SortKey::Name, false).get(), first.get());
  auto before = cached_child_order(cache, 2, t, 0, SortKey::Name, false);
  // Removing a file inside c leaves the root's own children as they were, yet the list is rebuilt:
  // any change of the tree counts, not just one in the listed folder.
  remove_subtree(t, *find_by_path(t, "/r/c/x"));
  auto after = cached_child_order(cache, 2, t, 0, SortKey::Name, false);
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(*before, *after);  // the old list stays valid for whoever holds it
  EXPECT_NE(cached_child_order(cache, 2, t, 0, SortKey::Name, true).get(), after.get());
}

TEST(ChildOrderCache, FollowsATreeThatAScanIsFilling) {
  Tree t = TreeBuilder("/r").file("a", 1).build(false);
  ChildOrderCache cache;
  EXPECT_EQ(*cached_child_order(cache, 1, t, 0, SortKey::Size, true), (Ids{1}));
  // A walk appends a folder's children and raises the generation.
  Node n;
  n.parent = 0;
  n.size = 9;
  // The root's children start at id 1, so the node appended as id 2 keeps the range contiguous.
  t.nodes[0].child_count = 2;
  t.nodes.push_back(n);
  ++t.generation;
  EXPECT_EQ(*cached_child_order(cache, 1, t, 0, SortKey::Size, true), (Ids{2, 1}));
}

}  // namespace
}  // namespace kv
