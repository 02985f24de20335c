// The wall clock as the stored records count it.
#pragma once
#include <chrono>
#include <cstdint>

namespace kv {

// Seconds since 1970 by the system clock, 0 before it.
inline uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

}  // namespace kv
