// Diagnostic log: one tagged line per event on standard error, stamped with the
// milliseconds since start-up.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Fixes the origin on first call; start-up calls it before anything else.
void log_origin_init();
// Milliseconds since the origin (0 when the clock reads earlier).
double elapsed_ms();
// The time prefix: elapsed ms rounded half-to-even, right-aligned in 8 columns, never cut.
std::string log_time_prefix(double ms);
// Writes "<prefix> ms [tag] text\n" in one write.
void log_line(std::string_view tag, std::string_view text);

}  // namespace kv
