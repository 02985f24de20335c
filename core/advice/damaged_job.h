// One run of the damaged-file check, shared by its commands and its worker threads: flags and
// counters read and written without a lock, the result behind the job record's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/frame/job_slot.h"
#include "core/index/node_lists.h"

namespace kv {

struct DamagedCheckResult {
  std::vector<BrokenFinding> findings;
  uint64_t generation = 0;  // the index generation at the start of the check
  double elapsed_ms = 0;
};

// A new job is idle: both flags clear, the counters 0, no result.
struct DamagedCheckJob : JobRecord<DamagedCheckResult> {
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> done{0};   // files checked so far
  std::atomic<uint64_t> total{0};  // files to check
  std::atomic<uint64_t> read_bytes{0};
};

}  // namespace kv
