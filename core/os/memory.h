// Hints about the process's own memory.
#pragma once
#include <cstddef>

namespace kv::os {

// Asks the system to back the range with writable pages now, without changing its contents,
// so that a later first write does not stop for a page fault (the folder walk fills its tree
// under a lock that every worker waits for). Only a hint: nothing happens where the system
// cannot do it.
void prefault_writable(void* start, size_t len);

// Pages of their own for a large working buffer, given back to the system when it is freed. The
// heap keeps what it once held, and once the process has freed one large block it serves blocks
// of that size from the heap too, so each thread would otherwise keep the largest buffer it ever
// needed. Null when the system has no room.
void* map_pages(size_t len);
void unmap_pages(void* start, size_t len);

}  // namespace kv::os
