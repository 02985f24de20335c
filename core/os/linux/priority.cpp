/*
 * Nudges the calling thread's nice value and sets its name, ignoring failure in both.
 */
#include "core/os/priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kv::os {

void raise_thread_priority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -2); }

void set_thread_name(const std::string& name) {
  // pthread_setname_np refuses names longer than 15 bytes.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace kv::os
