#include "core/os/local_time.h"

#include <ctime>

namespace kv::os {

namespace {
// The last second a Windows file time can hold, so both platforms refuse the same dates.
constexpr uint64_t kMaxFileTimeSeconds = 910692730085ULL;
}  // namespace

std::optional<LocalDate> local_date_of(uint64_t unix_seconds) {
  if (unix_seconds > kMaxFileTimeSeconds) return std::nullopt;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return LocalDate{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                   static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour),
                   static_cast<uint16_t>(tm.tm_min)};
}

}  // namespace kv::os
