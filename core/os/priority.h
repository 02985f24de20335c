// Scheduling priority of the calling thread.
#pragma once

namespace kv::os {

// Gives the calling thread a little more processor time than normal threads; a refusal (no
// right to raise it) is ignored.
void raise_thread_priority();

}  // namespace kv::os
