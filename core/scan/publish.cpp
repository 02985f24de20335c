/*
 * Moves a finished tree into a scan state so that a reader who sees the done flag finds totals,
 * tree and elapsed time already in place.
 */
#include "core/scan/publish.h"

#include <limits>
#include <mutex>
#include <utility>

#include "core/index/mutate.h"

namespace kv {

uint64_t elapsed_micros(double seconds) {
  // Written as a negation so that NaN gives 0 too.
  if (!(seconds > 0)) return 0;
  double us = seconds * 1e6;
  // This is 2^64; converting it or anything larger would be undefined.
  if (us >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(us);
}

void publish_tree(ScanState& state, Tree&& tree, double seconds) {
  if (!tree.finalized) finalize_tree(tree);
  if (!tree.nodes.empty()) {
    const Node& root = tree.nodes[0];
    state.files.store(root.files);
    state.dirs.store(root.dirs);
    state.bytes.store(root.size);
    state.alloc.store(root.alloc);
  }
  {
    Tree old;  // declared before the guard, so the replaced tree is freed after the unlock
    std::lock_guard lk(state.mutex);
    old = std::exchange(state.tree, std::move(tree));
  }
  state.elapsed_micros.store(elapsed_micros(seconds));
  state.done.store(true);
}

}  // namespace kv
