// Hints about the process's own memory.
#pragma once
#include <cstddef>

namespace kv::os {

// Asks the system to back the range with writable pages now, without changing its contents,
// so that a later first write does not stop for a page fault (the folder walk fills its tree
// under a lock that every worker waits for). Only a hint: nothing happens where the system
// cannot do it.
void prefault_writable(void* start, size_t len);

}  // namespace kv::os
