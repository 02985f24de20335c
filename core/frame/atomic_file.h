// The one-step file replacement lives with the other file calls of the platform layer; this
// name stays for the stores that call it.
#pragma once
#include "core/os/fs.h"

namespace kv {
using os::atomic_write;
}  // namespace kv
