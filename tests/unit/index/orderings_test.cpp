/*
 * Checks the comparison and sorting rules for ids, change rows and totals, and the buffer that
 * keeps just the largest rows. Most cases turn on ties, where stable sorts must keep the order of
 * arrival. The buffer tests fill it row by row or from a tree, then prune it to its limit.
 */
#include <gtest/gtest.h>

#include "core/index/mutate.h"
#include "core/index/orderings.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

TEST(Orderings, TieBreaksDifferByOrder) {
  // On equal sizes the higher id 9 goes first here, while the next line puts the lower id 7 first
  // on equal values.
  EXPECT_TRUE(size_id_before({5, 9}, {5, 7}));
  EXPECT_TRUE(id_value_before({7, 5}, {9, 5}));
  // The larger of the old and new size counts: 900 for shrink beats 800 for grow, though shrink
  // ends at 0.
  ChangeRow shrink{.old_size = 900, .new_size = 0, .delta = -900};
  ChangeRow grow{.old_size = 100, .new_size = 800, .delta = 700};
  std::vector<ChangeRow> rows = {grow, shrink};
  stable_sort_by_max_size(rows);
  EXPECT_EQ(rows[0].old_size, 900u);
  std::vector<ChangeRow> d = {{.delta = 400}, {.delta = -500}};
  stable_sort_by_abs_delta(d);
  EXPECT_EQ(d[0].delta, -500);

  // ids 1..3 of sizes 10, 30, 10; the stable order keeps 1 before 3.
  Tree t = TreeBuilder("/r").file("a", 10).file("b", 30).file("c", 10).build();
  std::vector<NodeId> ids = {1, 2, 3};
  stable_sort_ids_by_size(t, ids);
  EXPECT_EQ(ids, (std::vector<NodeId>{2, 1, 3}));
  std::vector<NamedTotal> named = {{"x", 1}, {"y", 5}, {"z", 1}};
  stable_sort_named_totals(named);
  EXPECT_EQ(named[1].name, "x");
}

TEST(Orderings, PathOrderPutsPrefixesFirstAndIgnoresCase) {
  Tree t = TreeBuilder("/r").file("a/b", 1).file("B", 1).build();
  const NodeId a = *find_by_path(t, "/r/a"), ab = *find_by_path(t, "/r/a/b"),
               B = *find_by_path(t, "/r/B");
  EXPECT_TRUE(node_path_less(t, a, ab));
  // In plain byte order "B" would come before "a"; ignoring case puts it after a and all that a
  // holds.
  EXPECT_TRUE(node_path_less(t, ab, B));
  EXPECT_FALSE(node_path_less(t, B, a));
}

TEST(BoundedBuffer, KeepsTheFirstArrivalsAmongTheLargest) {
  // Paths are arrival numbers, so the result shows which of several equal keys survived. Pruning
  // early loses nothing: a dropped row already has enough rows ahead of it, and the survivors stay
  // in front of later arrivals.
  auto run = [](std::vector<uint64_t> keys, size_t limit, size_t* prunes) {
    ChangeBuffer buf{{}, limit};
    *prunes = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      buf.rows.push_back(ChangeRow{.path = std::to_string(i + 1), .new_size = keys[i]});
      if (buf.rows.size() > 4 * limit) {
        prune_change_rows(buf.rows, limit);
        ++*prunes;
      }
    }
    prune_change_rows(buf.rows, limit);
    std::vector<std::string> out;
    for (auto& r : buf.rows) out.push_back(r.path);
    return out;
  };
  size_t prunes = 0;
  std::vector<uint64_t> keys = {5, 9, 9, 1, 9, 7, 9, 3, 9};
  EXPECT_EQ(run(keys, 2, &prunes), (std::vector<std::string>{"2", "3"}));
  // The limit of 2 allows eight rows, so the ninth triggers the one prune; a limit of 3 allows
  // twelve and is never passed.
  EXPECT_EQ(prunes, 1u);
  EXPECT_EQ(run(keys, 3, &prunes), (std::vector<std::string>{"2", "3", "5"}));
  EXPECT_EQ(prunes, 0u);
  EXPECT_EQ(run(keys, 1, &prunes), (std::vector<std::string>{"2"}));
  EXPECT_EQ(prunes, 2u);  // at the fifth row and again at the ninth
}

TEST(BoundedBuffer, CollectTopFilesCountsEveryLiveFile) {
  Tree t = TreeBuilder("/r").file("a", 5).file("d/b", 9).file("d/c", 1).file("gone/x", 100).build();
  remove_subtree(t, *find_by_path(t, "/r/gone"));
  uint64_t files = 0;
  // A limit of 0 keeps no rows but still counts the files.
  ChangeBuffer none{{}, 0};
  collect_top_files(t, 0, files, none);
  EXPECT_EQ(files, 3u);
  EXPECT_TRUE(none.rows.empty());
  files = 0;
  ChangeBuffer two{{}, 2};
  collect_top_files(t, 0, files, two);
  prune_change_rows(two.rows, 2);
  ASSERT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(two.rows[0].path, "/r/d/b");
  EXPECT_EQ(two.rows[0].kind, 1);
  EXPECT_EQ(two.rows[0].delta, 9);
  EXPECT_EQ(two.rows[1].path, "/r/a");
}

}  // namespace
}  // namespace kv
