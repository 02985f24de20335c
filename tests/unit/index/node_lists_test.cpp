/*
 * Checks the helpers that filter, sort and describe lists of node ids, all on one four-node tree
 * below the root.
 */
#include <gtest/gtest.h>

#include "core/index/mutate.h"
#include "core/index/node_lists.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// ids: 1 B(50) 2 a/ 3 a/x(10) 4 a/y(11)
Tree lists_tree() {
  return kvtest::TreeBuilder("/r").file("B", 50).file("a/x", 10).file("a/y", 11).build();
}

TEST(NodeLists, FiltersAndOrders) {
  Tree t = lists_tree();
  // Node 1 keeps its name, parent and size after removal, so the later checks can still use it.
  remove_subtree(t, 1);
  EXPECT_EQ(live_ids(t, {1, 3, 1}), (std::vector<NodeId>{3}));
  EXPECT_TRUE(live_ids(t, {1}).empty());

  const std::vector<NodeId> all = {3, 4, 1};
  EXPECT_EQ(too_big_for_bin(t, all, 5, true), all);
  // The limit itself still fits: size 10 passes, 11 and 50 do not. With no limit known, nothing is
  // too big.
  EXPECT_EQ(too_big_for_bin(t, all, 10, false), (std::vector<NodeId>{4, 1}));
  EXPECT_TRUE(too_big_for_bin(t, all, std::nullopt, false).empty());

  std::vector<NodeId> ids = {1, 4, 2, 3};
  sort_ids_by_path(t, ids);
  EXPECT_EQ(ids, (std::vector<NodeId>{2, 3, 4, 1}));  // /r/a, /r/a/x, /r/a/y, /r/b

  std::vector<BrokenFinding> f = {{3, "x"}, {1, "y"}, {4, "z"}};
  sort_broken_by_size(t, f);
  EXPECT_EQ(f[0].id, 1u);
  EXPECT_EQ(f[2].id, 3u);

  // Node 4 appears under two kinds and yields two targets; they are not merged.
  std::vector<std::pair<NodeId, uint8_t>> chosen = {{4, 2}, {3, 2}, {4, 1}};
  auto targets = damaged_check_targets(t, std::move(chosen));
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].path, "/r/a/y");
  EXPECT_EQ(targets[2].kind, 1);
  EXPECT_TRUE(damaged_check_targets(t, {}).empty());
}

TEST(NodeLists, RowGroupCountsAllButListsTheFirst) {
  Tree t = lists_tree();
  // The 2 limits only the rows; total, bytes (50 + 10 + 11) and ids still cover all three nodes.
  RowGroup g = row_group(t, {1, 3, 4}, 2);
  EXPECT_EQ(g.total, 3u);
  EXPECT_EQ(g.bytes, 71u);
  EXPECT_EQ(g.ids, (std::vector<NodeId>{1, 3, 4}));
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(g.rows[1].folder, "/r/a");
  BrokenRow b = broken_row(t, {3, "err.notDir"});
  EXPECT_EQ(b.row.row.id, 3u);
  EXPECT_EQ(b.why, "Not a folder");
}

}  // namespace
}  // namespace kv
