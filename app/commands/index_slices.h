// Work over the node array in slices, one short hold of the index lock each, so that a pass
// over a large tree never keeps the other commands waiting long.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "app/index_access.h"
#include "core/index/subtree_walk.h"

namespace kv {

// Ids per hold: a slice takes a few milliseconds, a few times more on a loaded machine.
inline constexpr size_t kIdsPerHold = size_t{1} << 16;
// Ids per hold of the search, whose slices the free data-parallel workers share: fewer holds
// wait fewer times for the lock and for workers to wake, and the calling thread alone still
// gets through one in a few milliseconds.
inline constexpr size_t kSearchIdsPerHold = 2 * kIdsPerHold;

// `begin(tree)` starts the work (false stops it: the caller keeps why), `step(tree, all)` does
// one slice, or all that is left when `all` is true, and answers whether the work is done, and
// `finish(tree)` ends it in the hold of the last step, on the tree the slices read, which it may
// change. Each call is made with the lock held. When
// the tree changed between two holds the work starts again with `begin`; after three such
// changes (a scan still growing the tree) the rest is done in one hold.
template <class Begin, class Step, class Finish>
void in_slices(ScanState& state, const char* label, Begin begin, Step step, Finish finish) {
  TreeMark mark;
  bool started = false;
  int restarts = 0;
  for (;;) {
    IndexGuard g = lock_index(state, label);
    Tree& t = g.tree();
    if (!started || tree_mark(t) != mark) {
      if (started) ++restarts;
      started = true;
      mark = tree_mark(t);
      if (!begin(t)) return;
    }
    if (step(t, restarts >= 3)) {
      finish(t);
      return;
    }
    release_index_lock(g);
  }
}

// The subtree below `id` walked in slices (SlicedSubtreeWalk): `start(tree)` makes what the
// visits fill (again when the tree changed between holds), `visit(tree, id, node)` answers
// whether to enter a node, `finish(tree)` runs in the last hold. The text of "err.noNode" for an
// id beyond the tree, else nothing.
template <class Start, class Visit, class Finish>
std::optional<std::string> walk_in_slices(ScanState& state, const char* label, NodeId id,
                                          Start start, Visit visit, Finish finish) {
  std::optional<std::string> bad_id;
  std::optional<SlicedSubtreeWalk> walk;
  in_slices(
      state, label,
      [&](const Tree& t) {
        if (auto okid = check_node_id(t, id); !okid) {
          bad_id = okid.error();
          return false;
        }
        walk.emplace(t, id);
        start(t);
        return true;
      },
      [&](const Tree& t, bool all) {
        walk->step(t, all ? 0 : kIdsPerHold,
                   [&](NodeId f, const Node& n) { return visit(t, f, n); });
        return walk->done();
      },
      finish);
  return bad_id;
}

}  // namespace kv
