/*
 * Turns a selection into the key that identifies its count and the candidate files whose links
 * must be queried, and refuses a tree that is not finalized.
 */
#include "core/remove/freed_bytes.h"

#include <algorithm>
#include <chrono>

#include "core/remove/selection.h"

namespace kv::remove {

StatLimits honest_limits(os::MediaKind media) {
  StatLimits l;
  if (media == os::MediaKind::Hdd) {
    l.threads = 2;
    l.time_limit = std::chrono::seconds(10);
  }
  return l;
}

std::optional<HonestRequest> honest_request(const Tree& tree, uint64_t index_generation,
                                            const std::vector<NodeId>& ids, os::MediaKind media) {
  if (!tree.finalized) return std::nullopt;
  HonestRequest r;
  r.key.index_generation = index_generation;
  r.key.ids = top_level_selection(tree, ids);
  // Keys compare ids in order, so {7, 3} and {3, 7} must both become {3, 7} to match.
  std::sort(r.key.ids.begin(), r.key.ids.end());
  r.work.limits = honest_limits(media);
  r.key.tree_generation = tree.generation;
  r.work.record = std::move(hardlink_candidates(tree, {r.key.ids}, kHonestCap).front());
  return r;
}

}  // namespace kv::remove
