// Tests only: a fault to fake in place of a system call of the copying, listing and naming
// calls of core/os, asked by call name ("copy", "read", "write", "xattr", "rename", "symlink",
// "unlink", "list", and "compare" before each file compared) with the path; a non-zero answer
// is the error to fake instead.
#pragma once
#include <functional>
#include <string>

namespace kv::os {

using MoveFault = std::function<int(const char* call, const std::string& path)>;
void set_move_fault(MoveFault fault);
// The error to fake for the call, 0 when none is set or it answers none.
int injected_fault(const char* call, const std::string& path);

}  // namespace kv::os
