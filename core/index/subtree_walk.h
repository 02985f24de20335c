// One pass over the node array for a folder's subtree. Every child comes after its parent (the
// walk appends children, a refresh appends its graft, and a saved index is refused otherwise),
// so visiting ids in increasing order sees a parent before its children: a byte per node says
// whether the parent was entered, and the walk reads the array front to back instead of
// jumping between child blocks.
#pragma once
#include <cstdint>
#include <vector>

#include "core/index/tree.h"

namespace kv {

// Visits the start and every node below it whose ancestors up to the start were all entered,
// in id order. `visit(id, node)` answers whether to enter the node (a folder's children are
// visited only when it was entered). A removed node is never visited, nor anything below it.
template <class Visit>
void walk_subtree_linear(const Tree& tree, NodeId start, Visit visit) {
  const size_t n = tree.node_count();
  if (start >= n) return;
  const Node& s = tree.node(start);
  if (!s.is_live()) return;
  if (!visit(start, s) || !s.is_dir() || s.first_child == kNoNode) return;
  // A small folder deep in a large tree is cheaper to walk by its child blocks than to reach
  // by a pass over everything after it.
  const uint64_t below = uint64_t{s.files} + s.dirs;
  if (below * 16 < n - start) {
    std::vector<NodeId> stack{start};
    while (!stack.empty()) {
      const Node& f = tree.node(stack.back());
      stack.pop_back();
      for (uint32_t j = 0; j < f.child_count; ++j) {
        const NodeId c = f.first_child + j;
        const Node& cn = tree.node(c);
        if (!cn.is_live()) continue;
        if (visit(c, cn) && cn.is_dir() && cn.first_child != kNoNode) stack.push_back(c);
      }
    }
    return;
  }
  std::vector<uint8_t> entered(n - start, 0);
  entered[0] = 1;
  for (size_t i = static_cast<size_t>(s.first_child); i < n; ++i) {
    const Node& cn = tree.nodes[i];
    const NodeId p = cn.parent;
    if (p < start || p == kNoNode || !entered[p - start] || !cn.is_live()) continue;
    entered[i - start] = visit(static_cast<NodeId>(i), cn) && cn.is_dir() ? 1 : 0;
  }
}

// Every live file at or below `start`, in id order.
template <class Fn>
void for_each_live_file(const Tree& tree, NodeId start, Fn fn) {
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& n) {
    if (!n.is_dir()) fn(id, n);
    return true;
  });
}

}  // namespace kv
