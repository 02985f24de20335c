// The counters of one finder run: written by its worker threads, read by its status command at
// any time without a lock, so the values of one answer need not come from one instant.
#pragma once
#include <atomic>
#include <cstdint>

namespace kv {

struct JobProgress {
  std::atomic<uint64_t> done_bytes{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint8_t> stage{0};
  std::atomic<bool> cancelled{false};
};

}  // namespace kv
