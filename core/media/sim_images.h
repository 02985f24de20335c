// The similar-pictures search: the picture files below a folder, each hashed (or taken from
// the hash cache), on the data-parallel pool, as the job's output.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/path_table.h"
#include "core/index/tree.h"
#include "core/media/dhash.h"
#include "core/media/hash_cache.h"
#include "core/media/sim_job.h"

namespace kv::media {

struct ImageCandidate {
  std::string path;  // exact bytes
  uint64_t size = 0;
  NodeId id = 0;
  uint32_t mtime = 0;
};

inline const std::vector<std::string>& picture_extensions() {
  static const std::vector<std::string> exts{"png", "jpg", "jpeg", "webp", "bmp", "gif"};
  return exts;
}

// Whether the text after the name's last "." is one of `exts` (given in lower case).
bool has_extension(std::string_view name, const std::vector<std::string>& exts);

// Live regular files below `start` (the start itself when a file) of at least `min_size`
// bytes, outside every zone, with one of the extensions; in walk order (a depth-first walk,
// each folder's children from the last to the first). The caller holds the index lock.
std::vector<ImageCandidate> image_candidates(const Tree& tree, NodeId start, uint64_t min_size,
                                             const std::vector<uint8_t>& zones,
                                             const std::vector<std::string>& exts);

// The same in two steps, so that the lock is held only for the first: the files with their
// names (paths left empty), then, without the lock, their paths.
struct CandidateSeeds {
  std::vector<ImageCandidate> files;
  PathTable paths;
};
CandidateSeeds candidate_seeds(const Tree& tree, NodeId start, uint64_t min_size,
                               const std::vector<uint8_t>& zones,
                               const std::vector<std::string>& exts);
std::vector<ImageCandidate> with_paths(CandidateSeeds seeds);

// The per-picture step: a cache hit, a decode and hash, or nothing for a file that does not
// decode (counted in `done` but never cached, so it is tried again next time).
std::optional<HashedImage> hash_one_image(const ImageCandidate& c, SimProgress& progress,
                                          ImageHashCache& cache, std::mutex& cache_mutex);

// All candidates in parallel, in candidate order; the cache is updated in place.
std::vector<HashedImage> hash_images(const std::vector<ImageCandidate>& candidates,
                                     ImageHashCache& cache, SimProgress& progress);

// The text of the job's diagnostic line.
std::string sim_images_log_text(uint64_t pictures, uint64_t hashed, uint64_t read_bytes,
                                uint64_t cache_hits, double ms);

// The job's thread body: the candidate walk under the lock `with_tree` takes, the cache file
// at `cache_path` loaded and saved around the hashing, and the finish step.
void sim_images_thread_main(std::shared_ptr<SimImagesJob> job, WithTree with_tree, NodeId id,
                            uint64_t min_size, std::string cache_path);
// Starts the thread above, not joined.
void start_sim_images_thread(std::shared_ptr<SimImagesJob> job, WithTree with_tree, NodeId id,
                             uint64_t min_size, std::string cache_path);

}  // namespace kv::media
