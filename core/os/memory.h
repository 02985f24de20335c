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

// Makes every thread's heap grow in large steps from now on. The allocator grows a thread's heap
// by what one allocation lacks, often a single page, and each growth takes the lock on the
// process's address space that the page-backing hints of every other thread then wait for: a
// walk's workers stopped each other that way hundreds of times. Large blocks then keep pages of
// their own too, whatever the process freed before.
void grow_heaps_in_large_steps();

}  // namespace kv::os
