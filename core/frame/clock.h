// The wall clock as the stored records count it, and the elapsed time the logs and answers give.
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

// Milliseconds, with fractions, since a point of the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kv
