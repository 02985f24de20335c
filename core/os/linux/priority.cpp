#include "core/os/priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace kv::os {

void raise_thread_priority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -2); }

}  // namespace kv::os
