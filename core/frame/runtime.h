// The async runtime: a fixed set of workers for command tasks, and a growing pool for work
// that blocks on the disk, other processes or the network. Both live for the whole process.
#pragma once
#include <functional>
#include <string>

namespace kv::rt {

using Task = std::function<void()>;

// Runs the task on one of the fixed workers.
void spawn(Task task);
// Runs the task on the blocking pool, which grows a thread when none is idle.
void spawn_blocking(Task task);
// Starts a detached thread with the given name (at most 15 bytes are kept).
void spawn_named(std::string name, Task task);
// Names the calling thread.
void set_thread_name(const std::string& name);
// Number of fixed workers.
unsigned worker_count();

}  // namespace kv::rt
