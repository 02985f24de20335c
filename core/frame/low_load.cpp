#include "core/frame/low_load.h"

#include <algorithm>
#include <mutex>

namespace kv {
namespace {
// Constant-initialised, so readers on any thread find them ready before main runs.
constinit std::mutex g_mutex;
constinit LowLoadSettings g_settings{};
}  // namespace

LowLoadSettings low_load_settings() {
  std::lock_guard lk(g_mutex);
  return g_settings;
}

LowLoadSettings set_low_load(uint64_t threads, uint64_t rate) {
  LowLoadSettings s;
  s.threads = std::clamp<uint64_t>(threads, 1, 8);
  s.rate = static_cast<uint32_t>(std::clamp<uint64_t>(rate, 20, 5000));
  std::lock_guard lk(g_mutex);
  g_settings = s;
  return s;
}

}  // namespace kv
