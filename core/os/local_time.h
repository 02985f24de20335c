// Calendar dates in the machine's own time zone.
#pragma once
#include <cstdint>
#include <optional>

namespace kv::os {

struct LocalDate {
  uint16_t year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};

// The local calendar date of Unix seconds; none beyond what the platform's file time can hold
// (year 30827) or when the conversion fails.
std::optional<LocalDate> local_date_of(uint64_t unix_seconds);

}  // namespace kv::os
