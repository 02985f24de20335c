/*
 * Looks up test values in the environment, checking both gates again on each call, so a closed
 * gate reads the same as an unset variable. The millisecond form adds strict digit parsing on top.
 */
#include "core/frame/test_hooks.h"

#include <string_view>

#include "core/frame/data_dir.h"
#include "core/frame/wtf8.h"
#include "core/os/paths.h"

namespace kv {

std::optional<std::string> test_hook(const char* name) {
  auto gate = os::env_value("KORVANTEL_TEST_HOOKS");
  if (!gate || *gate != "1") return std::nullopt;
  if (!data_dir_override()) return std::nullopt;
  auto v = os::env_value(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> test_hook_millis(const char* name, bool plus_allowed) {
  auto v = test_hook(name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (plus_allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nineteen nines stay below 2^64 (about 1.8e19), so the sum below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace kv
