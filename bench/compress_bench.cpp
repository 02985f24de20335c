// One compression run as the command's worker makes it, over a folder on btrfs: on (or off), the
// holders pass, the kernel's rewrite of each file and the measure before and after. Prints one
// JSON line with the run's result and its time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/move/compress.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "on") != 0 && std::strcmp(argv[2], "off") != 0)) {
    std::fprintf(stderr, "usage: kv_bench_compress FOLDER on|off\n");
    return 2;
  }
  const bool on = std::strcmp(argv[2], "on") == 0;
  kv::move::CompressProgress progress;
  std::atomic<bool> cancel{false};
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = kv::move::compress_folder(argv[1], on, progress, cancel);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "{\"files\":%llu,\"failed\":%llu,\"allocBefore\":%llu,\"allocAfter\":%llu,"
      "\"seconds\":%.6f}\n",
      static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.failed),
      static_cast<unsigned long long>(r.alloc_before),
      static_cast<unsigned long long>(r.alloc_after), secs);
  for (const auto& f : r.failures) std::fprintf(stderr, "kv_bench_compress: %s\n", f.c_str());
  return r.failed == 0 ? 0 : 1;
}
