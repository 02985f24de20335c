// Paths and walk order made from the names copied out of the tree, against the tree's own.
#include "core/index/path_table.h"

#include <gtest/gtest.h>

#include "core/index/subtree_walk.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::EntryOpts;
using kvtest::TreeBuilder;

Tree sample() {
  return TreeBuilder("/")
      .file("a/b/c.txt", 1)
      .file("a/b/d.txt", 2)
      .file("a/e.bin", 3)
      .file("caf\xc3\xa9/bad\xff.txt", 4)
      .file("z.log", 5)
      .file("gone/x", 6)
      .dir("gone", EntryOpts{.kind = kRemovedMark})
      .dir("empty")
      .build();
}

// The ids in the order of the index's depth-first walk (the last child first).
std::vector<NodeId> walk_order_of(const Tree& t) {
  std::vector<NodeId> out;
  walk_live(t, 0, [&](NodeId id, const Node&) { out.push_back(id); });
  return out;
}

TEST(PathTable, PathsAndWalkOrderMatchTheTreeForFewAndForAllIds) {
  const Tree t = sample();
  std::vector<NodeId> files;
  for_each_live_file(t, 0, [&](NodeId id, const Node&) { files.push_back(id); });
  ASSERT_EQ(files.size(), 5u);
  const std::vector<NodeId> walked = walk_order_of(t);
  // All files of a small tree take the table of every node; two of them take their own.
  for (const std::vector<NodeId>& ids : {files, std::vector<NodeId>{files[3], files[1]}}) {
    const PathTable p(t, ids);
    ASSERT_EQ(p.size(), ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(p.bytes(k), node_path_bytes(t, ids[k]));
      EXPECT_EQ(p.display(k), full_path(t, ids[k]));
      EXPECT_EQ(p.name(k), t.name_bytes(ids[k]));
    }
    std::vector<NodeId> got;
    for (size_t k : p.walk_order()) got.push_back(ids[k]);
    std::vector<NodeId> want;
    for (NodeId id : walked)
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) want.push_back(id);
    EXPECT_EQ(got, want);
  }
  // A file's path below one of its folders.
  const NodeId a = *find_by_path(t, "/a"), c = *find_by_path(t, "/a/b/c.txt");
  const PathTable p(t, std::vector<NodeId>{a, c});
  EXPECT_EQ(p.relative(1, 0, '/'), "b/c.txt");
  EXPECT_EQ(p.relative(0, 1, '/'), "");
}

TEST(SubtreeWalk, LinearPassVisitsWhatTheStackWalkVisits) {
  const Tree t = sample();
  for (NodeId start = 0; start < t.node_count(); ++start) {
    std::vector<NodeId> stack_walk, linear;
    walk_live(t, start, [&](NodeId id, const Node&) { stack_walk.push_back(id); });
    for_each_live_file(t, start, [&](NodeId id, const Node&) { linear.push_back(id); });
    std::sort(stack_walk.begin(), stack_walk.end());
    EXPECT_EQ(linear, stack_walk) << "start " << start;
  }
}

}  // namespace
}  // namespace kv
