// Facts about the machine and the process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::os {

// Processors this process may run on (0 when unknown).
unsigned cpu_count();
// True when the process runs with administrator rights (root on Linux).
bool is_elevated();
// The platform's name for the page ("linux").
std::string_view platform_name();
// Whether the program can start itself again with administrator rights (never on Linux).
bool can_restart_elevated();

// Milliseconds from the creation of this process until now; none when the system does not
// tell (Linux counts in clock ticks, so the value has a 10 ms grain).
std::optional<uint64_t> process_age_ms();
// Opens the null device on any of the three standard streams that the process was started
// without, so that no file opened later takes their number and receives the diagnostic log.
void ensure_standard_streams();
// Writes all the bytes to standard error, retrying interrupted and partial writes; false when
// standard error is closed or broken (the caller drops what it wanted to say).
bool write_standard_error(std::string_view bytes);

// The start time field (clock ticks after boot) of a /proc/<pid>/stat text.
std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat_text);

}  // namespace kv::os
