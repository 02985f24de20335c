// One file-table scan (or, with "walk", one folder walk) of a mounted NTFS volume, as a scan runs
// it; the runner measures the process from outside.
//
//   kv_bench_mft mft|walk MOUNT [READERS [PIECE_MIB]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/scan/mft.h"
#include "core/scan/walk.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s mft|walk MOUNT [READERS [PIECE_MIB]]\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t nodes = 0, records = 0, bytes = 0;
  if (std::strcmp(argv[1], "mft") == 0) {
    const unsigned readers = argc > 3 ? std::atoi(argv[3]) : kv::mft_scan_readers();
    const unsigned mib = argc > 4 ? std::atoi(argv[4]) : 8;
    auto r = kv::mft_scan(argv[2], readers, mib, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    nodes = r->tree.nodes.size();
    records = r->records;
    bytes = r->bytes_read;
  } else {
    auto st = kv::new_scan_state(argv[2]);
    if (!st) return 1;
    kv::walk_tree(*st, kv::WalkOptions{});
    nodes = (*st)->tree.nodes.size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"nodes\":%llu,\"records\":%llu,\"bytesRead\":%llu,\"ms\":%.1f}\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(bytes), ms);
  return 0;
}
