// What deleting a selection really frees, computed once per selection and tree on a thread of
// its own while any number of callers poll for it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// One computation: the worker writes the result, then sets the done flag.
struct HonestEntry {
  HonestKey key;
  HonestProgress progress;
  std::mutex result_mutex;
  std::optional<HonestResult> result;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

// A caller's view: the finished result, if any, and the counters read at the call.
struct HonestAnswer {
  std::optional<HonestResult> result;
  uint64_t checked = 0;
  uint64_t to_check = 0;
};

// The key and work of a selection, gathered while the caller holds the index lock; none while
// the tree is still being built.
struct HonestRequest {
  HonestKey key;
  HonestWork work;
};
std::optional<HonestRequest> honest_request(const Tree& tree, uint64_t index_generation,
                                            const std::vector<NodeId>& ids, os::MediaKind media);

// Joins the computation the slot holds for the key, or replaces it by a new one started on a
// thread of its own; never waits for it.
HonestAnswer single_flight_cache(HonestKey key, HonestWork work);
// The body of that thread.
void basket_honest_worker(HonestWork work, std::shared_ptr<HonestEntry> entry);

// A test hook holding an unsigned decimal count of milliseconds (a leading "+" allowed); none
// for anything else.
std::optional<uint64_t> test_hook_millis(const char* name);

// The limits for the drive's storage: a rotating disk gets two threads and ten seconds.
StatLimits honest_limits(os::MediaKind media);
// The entry in the slot (tests).
std::shared_ptr<HonestEntry> honest_slot_entry();
// Blocks until the entry's worker has finished (tests).
void wait_honest(HonestEntry& entry);

}  // namespace kv::remove
