// The freed bytes of a selection, computed once per selection and tree on a thread of its own
// while any number of callers poll for it.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/remove/freed_bytes.h"

namespace kv::remove {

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

// Joins the computation the slot holds for the key, or replaces it by a new one started on a
// thread of its own; never waits for it.
HonestAnswer single_flight_cache(HonestKey key, HonestWork work);
// The body of that thread.
void basket_honest_worker(HonestWork work, std::shared_ptr<HonestEntry> entry);

// The entry in the slot (tests).
std::shared_ptr<HonestEntry> honest_slot_entry();
// Blocks until the entry's worker has finished (tests).
void wait_honest(HonestEntry& entry);

}  // namespace kv::remove
