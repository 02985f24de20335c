#include "core/os/sys.h"

#include <sched.h>
#include <unistd.h>

namespace kv::os {

unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return 0;
}

bool is_elevated() { return geteuid() == 0; }

}  // namespace kv::os
