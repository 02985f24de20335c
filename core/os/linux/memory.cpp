#include "core/os/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kv::os {

void prefault_writable(void* start, size_t len) {
  if (len == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(start) + len;
  // Kernels before 5.14 answer EINVAL; the pages then fault in on first use as usual.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

void* map_pages(size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* start, size_t len) {
  if (start != nullptr) ::munmap(start, len);
}

void grow_heaps_in_large_steps() {
  // Address space only: the pages are backed when first written, as before.
  (void)::mallopt(M_TOP_PAD, 1 << 20);
}

}  // namespace kv::os
