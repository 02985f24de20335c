/*
 * Collects the picture files below a folder and hashes them on a detached thread. The tree is read
 * only inside `with_tree`; paths, the cache file and decoding follow after it, so slow work does
 * not hold the index lock. Parallel tasks share one cache behind a mutex and report through the
 * job's atomic counters. Both ways out of the thread body hand the job a result, empty when the
 * start node does not exist.
 */
#include "core/media/sim_images.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "core/advice/zones.h"
#include "core/frame/log.h"
#include "core/index/subtree_walk.h"
#include "core/index/text_case.h"
#include "core/media/image.h"

namespace kv::media {

bool has_extension(std::string_view name, const std::vector<std::string>& exts) {
  // Only the last dot counts: "a.tar.PNG" gives "png", a file named just ".png" matches as well,
  // and a name ending in a dot gives an empty extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext;
  lower_ascii_into(name.substr(dot + 1), ext);
  for (const std::string& e : exts)
    if (ext == e) return true;
  return false;
}

CandidateSeeds candidate_seeds(const Tree& tree, NodeId start, uint64_t min_size,
                               const std::vector<uint8_t>& zones,
                               const std::vector<std::string>& exts) {
  CandidateSeeds out;
  if (start >= tree.node_count()) return out;
  // An extension id stands for the lower-case ASCII text after the last dot, as has_extension
  // compares it; only a name without one is read.
  std::vector<uint8_t> wanted(tree.extensions.size(), 0);
  // Each distinct extension is compared once here, which leaves a table lookup per file in the
  // walk. Id 0 is skipped because it marks a name that has to be read itself.
  for (size_t e = 1; e < tree.extensions.size(); ++e)
    wanted[e] = std::find(exts.begin(), exts.end(), tree.extensions[e]) != exts.end();
  std::vector<NodeId> ids;
  for_each_live_file(tree, start, [&](NodeId id, const Node& n) {
    if (n.size < min_size || n.is_reparse()) return;
    // A node beyond the end of `zones` counts as outside every zone.
    if (id < zones.size() && zones[id] != 0) return;
    const uint16_t e = n.ext_id();
    if (e != 0 && e < wanted.size() ? !wanted[e] : !has_extension(tree.name_bytes(id), exts))
      return;
    // Both lists grow together: entry k of the files and entry k of the path table must be the
    // same node, since with_paths joins them by that index.
    out.files.push_back({std::string(), n.size, id, n.mtime});
    ids.push_back(id);
  });
  out.paths = PathTable(tree, ids);
  return out;
}

std::vector<ImageCandidate> with_paths(CandidateSeeds seeds) {
  // Gathered in id order, listed in the order of the index walk, which breaks the grouping's
  // ties.
  std::vector<ImageCandidate> out;
  out.reserve(seeds.files.size());
  for (size_t k : seeds.paths.walk_order()) {
    out.push_back(std::move(seeds.files[k]));
    out.back().path = seeds.paths.bytes(k);
  }
  return out;
}

std::vector<ImageCandidate> image_candidates(const Tree& tree, NodeId start, uint64_t min_size,
                                             const std::vector<uint8_t>& zones,
                                             const std::vector<std::string>& exts) {
  return with_paths(candidate_seeds(tree, start, min_size, zones, exts));
}

std::optional<HashedImage> hash_one_image(const ImageCandidate& c, SimProgress& progress,
                                          ImageHashCache& cache, std::mutex& cache_mutex) {
  // A cancelled picture is not counted in `done`, which can therefore end below `total`. Pictures
  // already past this point are finished.
  if (progress.cancelled.load()) return std::nullopt;
  // Without a key the picture is still hashed, but neither looked up nor stored.
  const std::optional<std::string> key = cache_key(c.path);
  HashedImage h;
  h.path = c.path;
  h.size = c.size;
  h.id = c.id;
  h.mtime = c.mtime;
  if (key) {
    std::lock_guard lk(cache_mutex);
    auto it = cache.map.find(*key);
    // A changed size or modification time makes the entry stale, and the picture is decoded again.
    if (it != cache.map.end() && it->second.size == c.size && it->second.mtime == c.mtime) {
      auto seg = cache.seg.find(*key);
      // A long picture also needs its segment hashes; when these are absent the entry is no hit,
      // and decoding fills them in.
      if (!is_long(it->second.width, it->second.height) || seg != cache.seg.end()) {
        h.width = it->second.width;
        h.height = it->second.height;
        h.hash = it->second.hash;
        if (seg != cache.seg.end()) h.segments = seg->second;
        progress.cache_hits.fetch_add(1);
        progress.done.fetch_add(1);
        return h;
      }
    }
  }
  std::optional<Image> img = open_image(c.path);
  // Counts the whole file size, also for a file that then fails to decode; cache hits add nothing.
  progress.read_bytes.fetch_add(c.size);
  if (!img) {
    progress.done.fetch_add(1);
    return std::nullopt;
  }
  h.width = img->width;
  h.height = img->height;
  if (is_long(h.width, h.height)) h.segments = image_segment_hashes(*img);
  h.hash = image_dhash(*img);
  // Frees the decoded pixels before waiting for the lock, so queued tasks do not each keep an
  // image in memory.
  img.reset();
  if (key) {
    // The lock covers the map access alone; holding it while decoding would make the tasks run one
    // after another.
    std::lock_guard lk(cache_mutex);
    cache.map[*key] = {c.size, c.mtime, h.width, h.height, h.hash};
    if (h.segments) cache.seg[*key] = *h.segments;
  }
  progress.done.fetch_add(1);
  return h;
}

std::vector<HashedImage> hash_images(const std::vector<ImageCandidate>& candidates,
                                     ImageHashCache& cache, SimProgress& progress) {
  progress.total.store(candidates.size());
  std::mutex cache_mutex;
  // One slot per candidate: tasks write to different elements without a lock, and the candidate
  // order survives whichever finishes first.
  std::vector<std::optional<HashedImage>> slots(candidates.size());
  tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t i) {
    slots[i] = hash_one_image(candidates[i], progress, cache, cache_mutex);
  });
  std::vector<HashedImage> out;
  out.reserve(candidates.size());
  // Empty slots, from cancelled or undecodable pictures, are dropped, so positions here no longer
  // match those in `candidates`.
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

std::string sim_images_log_text(uint64_t pictures, uint64_t hashed, uint64_t read_bytes,
                                uint64_t cache_hits, double ms) {
  // The C locale's decimal point whatever the user's locale is.
  char gb[32];
  const double gib = static_cast<double>(read_bytes) / double(1ull << 30);
  // to_chars writes no terminator, so one byte is held back for it. The largest possible count
  // gives "17179869184.00", 14 characters, which fits well.
  const auto conv = std::to_chars(gb, gb + sizeof gb - 1, gib, std::chars_format::fixed, 2);
  *conv.ptr = '\0';
  return std::to_string(pictures) + " pictures, " + std::to_string(hashed) + " hashed, read " + gb +
         " GB, " + std::to_string(cache_hits) + " cache hits, " +
         std::to_string(static_cast<uint64_t>(ms)) + " ms";
}

void sim_images_thread_main(std::shared_ptr<SimImagesJob> job, WithTree with_tree, NodeId id,
                            uint64_t min_size, std::string cache_path) {
  std::optional<CandidateSeeds> seeds;
  with_tree([&](const Tree& tree) {
    if (id >= tree.node_count()) return;
    const std::vector<uint8_t> zones = zones_of_subtree(tree, 0);
    seeds = candidate_seeds(tree, id, min_size, zones, picture_extensions());
  });
  // Empty only when the start node was not found; a folder without pictures gives seeds with no
  // files and takes the normal path.
  if (!seeds) {
    finish_sim_job(*job, std::vector<HashedImage>{});
    return;
  }
  const std::optional<std::vector<ImageCandidate>> candidates = with_paths(std::move(*seeds));
  ImageHashCache cache = load_image_cache(cache_path);
  // After a cancel this returns the pictures hashed so far; they are still saved to the cache and
  // handed to the job.
  std::vector<HashedImage> hashed = hash_images(*candidates, cache, job->progress);
  (void)save_image_cache(cache, cache_path);
  log_line("simimages",
           sim_images_log_text(candidates->size(), hashed.size(), job->progress.read_bytes.load(),
                               job->progress.cache_hits.load(), elapsed_since_ms(job->start)));
  // Comes last because it moves `hashed` away, whose size the log line needs, and because the
  // cache is then already saved when the result appears.
  finish_sim_job(*job, std::move(hashed));
}

void start_sim_images_thread(std::shared_ptr<SimImagesJob> job, WithTree with_tree, NodeId id,
                             uint64_t min_size, std::string cache_path) {
  // The thread owns its arguments, and its shared pointer keeps the job alive after the caller
  // lets go. Whatever `with_tree` refers to must outlive the thread, as nothing joins it.
  std::thread(sim_images_thread_main, std::move(job), std::move(with_tree), id, min_size,
              std::move(cache_path))
      .detach();
}

}  // namespace kv::media
