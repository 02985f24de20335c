// One whole folder walk of the scanner, as a scan runs it: the tree is built, finalized and
// kept; the runner measures the process from outside.
//
//   kv_bench_scan DIR [THREADS]
#include <cstdio>
#include <cstdlib>

#include "core/scan/walk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [THREADS]\n", argv[0]);
    return 2;
  }
  auto st = kv::new_scan_state(argv[1]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  kv::WalkOptions opt;
  if (argc > 2) opt.threads = std::strtoull(argv[2], nullptr, 10);
  kv::ScanSummary s = kv::walk_tree(*st, opt);
  std::printf(
      "{\"files\":%llu,\"dirs\":%llu,\"bytes\":%llu,\"errors\":%llu,\"threads\":%llu,\"storage\":"
      "\"%s\","
      "\"nodes\":%llu,\"treeBytes\":%llu,\"ms\":%.1f}\n",
      static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.folders),
      static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.errors),
      static_cast<unsigned long long>(s.threads), kv::os::media_kind_name(s.storage).data(),
      static_cast<unsigned long long>(s.nodes), static_cast<unsigned long long>(s.memory_bytes),
      s.elapsed_ms);
  return 0;
}
