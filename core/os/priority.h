// Scheduling priority and name of the calling thread.
#pragma once
#include <string>

namespace kv::os {

// Gives the calling thread a little more processor time than normal threads; a refusal (no
// right to raise it) is ignored.
void raise_thread_priority();

// Names the calling thread for debuggers and process lists (Linux keeps at most 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace kv::os
