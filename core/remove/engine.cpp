#include "core/remove/engine.h"

#include <algorithm>

namespace kv::remove {

std::atomic<bool> delete_stop_flag{false};

uint64_t next_batch_size(uint64_t b, uint64_t elapsed_ms, uint64_t target_ms) {
  elapsed_ms = std::max<uint64_t>(elapsed_ms, 1);
  if (target_ms * b < elapsed_ms) return 1;
  return std::max<uint64_t>(1, std::min({target_ms * b / elapsed_ms, 4 * b, uint64_t{2000}}));
}

}  // namespace kv::remove
