// The similar-pictures search as the job and the status run it, in one process with its scan:
// the folder is scanned, the candidates collected, the image hash cache of the data folder
// loaded, every picture hashed on the data-parallel pool and the cache saved; then the pictures
// are grouped at each threshold asked for. Prints one JSON line; writes the groups of threshold
// T (paths, one per line, a blank line after each group) to OUT_PREFIX-T.txt.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/advice/zones.h"
#include "core/media/hash_cache.h"
#include "core/media/sim_groups.h"
#include "core/media/sim_images.h"
#include "core/scan/walk.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kv_bench_simimg FOLDER OUT_PREFIX THRESHOLD...\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const auto t0 = clock::now();
  auto st = kv::new_scan_state(argv[1]);
  if (!st) {
    std::fprintf(stderr, "kv_bench_simimg: %s\n", st.error().c_str());
    return 1;
  }
  kv::walk_tree(*st, {});
  const kv::Tree& t = (*st)->tree;
  const auto t1 = clock::now();
  const std::vector<uint8_t> zones = kv::zones_of_subtree(t, 0);
  const auto candidates =
      kv::media::image_candidates(t, 0, 1, zones, kv::media::picture_extensions());
  const std::string path = kv::media::image_cache_path();
  kv::media::ImageHashCache cache = kv::media::load_image_cache(path);
  kv::media::SimProgress progress;
  const std::vector<kv::media::HashedImage> hashed =
      kv::media::hash_images(candidates, cache, progress);
  (void)kv::media::save_image_cache(cache, path);
  const auto t2 = clock::now();
  std::string groupings;
  for (int i = 3; i < argc; ++i) {
    const uint32_t threshold = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    const auto g0 = clock::now();
    const kv::media::SimGrouping g = kv::media::group_pictures(hashed, threshold);
    const auto g1 = clock::now();
    std::ofstream out(std::string(argv[2]) + "-" + argv[i] + ".txt", std::ios::trunc);
    for (const auto& group : g.groups) {
      for (size_t k : group) out << hashed[k].path << '\n';
      out << '\n';
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s\"%u\":{\"groups\":%zu,\"seconds\":%.4f,\"sequences\":%llu}",
                  groupings.empty() ? "" : ",", threshold, g.groups.size(), secs(g0, g1),
                  static_cast<unsigned long long>(g.sequences.count));
    groupings += buf;
  }
  std::printf(
      "{\"seconds\":%.3f,\"scanSeconds\":%.3f,\"pictures\":%zu,\"hashed\":%zu,\"readBytes\":%llu,"
      "\"cacheHits\":%llu,\"grouping\":{%s}}\n",
      secs(t0, t2), secs(t0, t1), candidates.size(), hashed.size(),
      static_cast<unsigned long long>(progress.read_bytes.load()),
      static_cast<unsigned long long>(progress.cache_hits.load()), groupings.c_str());
  return 0;
}
