// The duplicate-file search as the job runs it, in one process with its scan: the folder is
// scanned, the candidates collected, the hash cache of the data folder loaded, both digest stages
// run and the cache saved. Prints one JSON line; writes the groups (paths, one per line, a blank
// line after each group) to GROUPS_OUT.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/dupes/finder.h"
#include "core/dupes/hashes.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_bench_dupes FOLDER GROUPS_OUT\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto st = kv::new_scan_state(argv[1]);
  if (!st) {
    std::fprintf(stderr, "kv_bench_dupes: %s\n", st.error().c_str());
    return 1;
  }
  kv::walk_tree(*st, {});
  const kv::Tree& t = (*st)->tree;
  const auto t1 = std::chrono::steady_clock::now();
  kv::CandidateGroups candidates = kv::collect_dupe_candidates(t, 0, 1, {});
  const std::string path = kv::hash_cache_path();
  kv::HashCache cache = kv::load_hash_cache(path);
  kv::JobProgress progress;
  auto groups = kv::find_duplicates(std::move(candidates), cache, progress);
  (void)kv::save_hash_cache(cache, path);
  const auto t2 = std::chrono::steady_clock::now();
  std::ofstream out(argv[2], std::ios::trunc);
  for (const kv::DupeGroup& g : groups) {
    for (uint32_t id : g.ids) out << kv::node_path_bytes(t, id) << '\n';
    out << '\n';
  }
  uint64_t wasted = 0;
  for (const auto& g : groups) wasted += g.wasted;
  const auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf(
      "{\"seconds\":%.3f,\"scanSeconds\":%.3f,\"groups\":%zu,\"wasted\":%llu,\"readBytes\":%llu,"
      "\"cacheHits\":%llu}\n",
      secs(t0, t2), secs(t0, t1), groups.size(), static_cast<unsigned long long>(wasted),
      static_cast<unsigned long long>(progress.read_bytes.load()),
      static_cast<unsigned long long>(progress.cache_hits.load()));
  return 0;
}
