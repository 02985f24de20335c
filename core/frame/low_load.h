// The limits of a network scan: how many walker threads it runs and how many folders per
// second all of them together may read. Held in memory only; every start begins with the
// defaults.
#pragma once
#include <cstdint>

namespace kv {

struct LowLoadSettings {
  uint64_t threads = 2;  // 1 to 8
  uint32_t rate = 200;   // folders per second, 20 to 5000
};

// Both values, read together: a scan of a network path takes this copy when it starts and keeps
// it for the whole scan.
LowLoadSettings low_load_settings();
// Stores the values after clamping them into their ranges; returns what was stored.
LowLoadSettings set_low_load(uint64_t threads, uint64_t rate);

}  // namespace kv
