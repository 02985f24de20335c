// The state of one scan: its tree behind one lock, the totals and flags that the page and
// the commands read without that lock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/index/tree.h"
#include "core/scan/exclude.h"

namespace kv {

struct ScanState {
  // Guards `tree`. A plain mutex: no reader/writer split, no time-out, and a holder that
  // throws releases it on unwinding, leaving the tree as it was.
  std::mutex mutex;
  Tree tree;

  // Display form of the scan root.
  std::string root;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> alloc{0};
  // The scan's duration, written once when it is done, by every kind of scan alike: the progress
  // event, its rate and the log read this one field.
  std::atomic<uint64_t> elapsed_micros{0};
  std::atomic<uint64_t> excluded{0};
  // Folders whose opening or listing failed.
  std::atomic<uint64_t> errors{0};
  // Folder jobs that ran, listed or failed.
  std::atomic<uint64_t> folders_listed{0};
  std::atomic<uint64_t> throttled_micros{0};
  // Expected work in bytes (a whole drive's used bytes), 0 when unknown.
  std::atomic<uint64_t> work_total{0};
  std::atomic<uint64_t> mft_done{0};
  // Set last, once the tree is complete and published.
  std::atomic<bool> done{false};
  // Set when the user cancels or a newer scan replaces this one in the index slot.
  std::atomic<bool> cancel{false};
  // Set, before `cancel`, only when a newer scan or index replaces this one: a file-table scan
  // ignores the user's cancel but is not saved once replaced.
  std::atomic<bool> replaced{false};
  // Folders failed and the root itself was gone at the end.
  std::atomic<bool> lost{false};

  // The folder last sampled by the walk.
  std::mutex current_mutex;
  std::string current;

  // Folder-rate limiter of a low-load walk: the earliest start of the next folder.
  std::mutex rate_mutex;
  std::optional<std::chrono::steady_clock::time_point> rate_next;
  std::chrono::nanoseconds rate_interval{0};

  // The exclusion rules in force for this walk; none when they are empty.
  std::mutex filter_mutex;
  std::shared_ptr<const ExclusionFilter> filter;
};

}  // namespace kv
