// What deleting a selection really frees: the selection's key and the work of counting it,
// gathered under the index lock, and the limits the drive's storage allows that work.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/tree.h"
#include "core/os/volumes.h"
#include "core/remove/links.h"

namespace kv::remove {

inline constexpr size_t kHonestCap = 20000;

struct HonestKey {
  uint64_t index_generation = 0;
  uint64_t tree_generation = 0;
  std::vector<NodeId> ids;  // the top-level selection, ascending
  bool operator==(const HonestKey&) const = default;
};

struct HonestWork {
  LinkCandidates record;
  StatLimits limits;
  StatStep step;  // link_stat_by_name when empty
};

// The key and work of a selection, gathered while the caller holds the index lock; none while
// the tree is still being built.
struct HonestRequest {
  HonestKey key;
  HonestWork work;
};
std::optional<HonestRequest> honest_request(const Tree& tree, uint64_t index_generation,
                                            const std::vector<NodeId>& ids, os::MediaKind media);

// The limits for the drive's storage: a rotating disk gets two threads and ten seconds.
StatLimits honest_limits(os::MediaKind media);

}  // namespace kv::remove
