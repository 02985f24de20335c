// The values tests set to slow a step down or stand in for a system call. They act only with
// KORVANTEL_TEST_HOOKS=1 and a data-folder override in force, so no hook can touch the user's
// real data.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// The value of a test hook variable: only valid UTF-8 that is not empty.
std::optional<std::string> test_hook(const char* name);

// A test hook holding an unsigned decimal count of milliseconds (a leading "+" allowed when
// `plus_allowed`); none for anything else.
std::optional<uint64_t> test_hook_millis(const char* name, bool plus_allowed = true);

}  // namespace kv
