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

// What tells one state of a tree from another between two holds of its lock: nodes or names
// added, the generation moved on by a change, a mark set or taken off, or another tree put in
// its place.
struct TreeMark {
  const Node* nodes = nullptr;
  size_t count = 0;
  size_t names = 0;
  uint64_t generation = 0;
  uint64_t marks = 0;
  bool operator==(const TreeMark&) const = default;
};
inline TreeMark tree_mark(const Tree& tree) {
  return {tree.nodes.data(), tree.nodes.size(), tree.names.size(), tree.generation,
          tree.tag_refresh_counter};
}

// The walk above taken in slices of the node array, so that the index lock can be released
// between them: each step is made with the lock held, on the tree as it was when the walk began
// (the same tree_mark); a tree that changed needs a new walk. The visits are those of
// walk_subtree_linear, in the same order.
class SlicedSubtreeWalk {
 public:
  // The caller holds the index lock.
  SlicedSubtreeWalk(const Tree& tree, NodeId start) : start_(start) {
    const size_t n = tree.node_count();
    if (start >= n) return;
    const Node& s = tree.node(start);
    const uint64_t below = uint64_t{s.files} + s.dirs;
    // A small folder is walked whole by its child blocks in the first step.
    whole_ = below * 16 < n - start;
    next_ = start;
    end_ = n;
  }
  bool done() const { return next_ >= end_; }
  // Visits the ids of up to `ids` further nodes of the array (every id when `ids` is 0).
  template <class Visit>
  void step(const Tree& tree, size_t ids, Visit visit) {
    if (done()) return;
    if (whole_) {
      walk_subtree_linear(tree, start_, visit);
      next_ = end_;
      return;
    }
    if (next_ == start_) {
      const Node& s = tree.node(start_);
      next_ = end_;
      if (!s.is_live() || !visit(start_, s) || !s.is_dir() || s.first_child == kNoNode) return;
      entered_.assign(end_ - start_, 0);
      entered_[0] = 1;
      next_ = s.first_child;
    }
    const size_t stop = ids == 0 || end_ - next_ < ids ? end_ : next_ + ids;
    for (size_t i = next_; i < stop; ++i) {
      const Node& cn = tree.nodes[i];
      const NodeId p = cn.parent;
      if (p < start_ || p == kNoNode || !entered_[p - start_] || !cn.is_live()) continue;
      entered_[i - start_] = visit(static_cast<NodeId>(i), cn) && cn.is_dir() ? 1 : 0;
    }
    next_ = stop;
  }

 private:
  NodeId start_ = 0;
  size_t next_ = 0;
  size_t end_ = 0;
  bool whole_ = false;
  std::vector<uint8_t> entered_;
};

// Every live file at or below `start`, in id order.
template <class Fn>
void for_each_live_file(const Tree& tree, NodeId start, Fn fn) {
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& n) {
    if (!n.is_dir()) fn(id, n);
    return true;
  });
}

}  // namespace kv
