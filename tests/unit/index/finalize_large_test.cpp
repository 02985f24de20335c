// Finalisation of trees large enough to be split across threads gives exactly what one pass in
// id order gives: the child order with its ties, and every folder's category.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "core/index/mutate.h"
#include "core/index/tree.h"

namespace kv {
namespace {

// A tree laid out as a walk lays it out (each folder's children contiguous, above the folder),
// with sizes from a small set so that many siblings tie, and files of every category.
Tree generated_tree(size_t target, uint32_t seed) {
  std::mt19937 rng(seed);
  Tree t;
  Node root;
  root.flags = kFlagDir | 1;
  t.nodes.push_back(root);
  t.names = "r";
  const uint64_t sizes[] = {0, 1, 7, 7, 4096, 1 << 20, 1 << 20, 5ull << 30};
  for (size_t f = 0; f < t.nodes.size() && t.nodes.size() < target; ++f) {
    if (!t.nodes[f].is_dir()) continue;
    const uint32_t count = rng() % 12;
    if (count == 0) continue;
    t.nodes[f].first_child = static_cast<uint32_t>(t.nodes.size());
    t.nodes[f].child_count = count;
    for (uint32_t j = 0; j < count; ++j) {
      Node c;
      c.parent = static_cast<uint32_t>(f);
      c.name_offset = 0;
      c.flags = 1;
      if (rng() % 4 == 0) {
        c.flags |= kFlagDir;
      } else {
        c.size = sizes[rng() % 8];
        c.kind = static_cast<uint16_t>((rng() % 10) << 12);
      }
      t.nodes.push_back(c);
    }
  }
  // Folder sizes as a walk leaves them: the sums of their files below.
  for (size_t k = t.nodes.size(); k-- > 1;) t.nodes[t.nodes[k].parent].size += t.nodes[k].size;
  return t;
}

// The one-by-one pass: every folder's children sorted in id order, then the categories from the
// highest id down, each node adding its bytes to its parent.
void finalize_one_by_one(Tree& t) {
  const size_t n = t.nodes.size();
  t.child_order.resize(n);
  for (size_t i = 0; i < n; ++i) t.child_order[i] = static_cast<uint32_t>(i);
  for (size_t i = 0; i < n; ++i) {
    const Node& p = t.nodes[i];
    if (p.child_count < 2 || p.first_child == kNoNode) continue;
    auto first = t.child_order.begin() + p.first_child;
    std::sort(first, first + p.child_count, [&](uint32_t a, uint32_t b) {
      return t.nodes[a].size != t.nodes[b].size ? t.nodes[a].size > t.nodes[b].size : a < b;
    });
  }
  std::vector<std::array<uint64_t, 10>> sums(n, std::array<uint64_t, 10>{});
  for (size_t k = n; k-- > 0;) {
    Node& nd = t.nodes[k];
    if (!nd.is_live()) continue;
    const bool to_parent = nd.parent != kNoNode && nd.parent < n && t.nodes[nd.parent].is_dir();
    if (!nd.is_dir()) {
      if (to_parent) sums[nd.parent][nd.category()] += nd.size;
      continue;
    }
    uint8_t best = 0;
    for (uint8_t c = 1; c < 10; ++c)
      if (sums[k][c] > sums[k][best]) best = c;
    if (sums[k][best] == 0) best = 0;
    nd.kind = static_cast<uint16_t>(best << 12);
    if (to_parent)
      for (int c = 0; c < 10; ++c) sums[nd.parent][c] += sums[k][c];
  }
}

void expect_same_finalisation(Tree t) {
  Tree expected = t;
  finalize_one_by_one(expected);
  finalize_tree(t);
  ASSERT_EQ(t.child_order, expected.child_order);
  size_t differing = 0;
  for (size_t i = 0; i < t.nodes.size(); ++i)
    differing += t.nodes[i].kind != expected.nodes[i].kind;
  EXPECT_EQ(differing, 0u);
  EXPECT_TRUE(t.finalized);
}

TEST(FinalizeLarge, MatchesTheOneByOnePassWithTiesAndRemovedSubtrees) {
  Tree t = generated_tree(300000, 7);
  size_t removed = 0;
  for (NodeId id = 3; id < t.nodes.size(); id += 997)
    if (t.nodes[id].is_dir()) removed += remove_subtree(t, id) > 0 ? 1 : 0;
  ASSERT_GT(removed, 10u);
  expect_same_finalisation(std::move(t));
}

TEST(FinalizeLarge, TreeWhoseChildNamesAnotherParentMatchesToo) {
  Tree t = generated_tree(200000, 11);
  // A child that names a folder outside whose range it lies: no walk makes one, but a tree
  // like it must still finalize as the one-by-one pass does.
  NodeId moved = kNoNode;
  for (NodeId id = 100000; id < t.nodes.size() && moved == kNoNode; ++id)
    if (!t.nodes[id].is_dir() && t.nodes[id].size > 0) moved = id;
  ASSERT_NE(moved, kNoNode);
  t.nodes[moved].parent = 0;
  t.nodes[moved].kind = static_cast<uint16_t>(3 << 12);
  expect_same_finalisation(std::move(t));
}

}  // namespace
}  // namespace kv
