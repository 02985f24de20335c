// Facts about the machine and the process.
#pragma once
#include <string>
#include <vector>

namespace kv::os {

// Processors this process may run on (0 when unknown).
unsigned cpu_count();
// True when the process runs with administrator rights (root on Linux).
bool is_elevated();

}  // namespace kv::os
