// Similar videos: five stills of each video reduced to 512-bit difference hashes, kept in the
// video hash cache, and videos of about the same length whose stills differ in few bits
// grouped around the largest ones.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/media/hash_cache.h"
#include "core/media/hashed_video.h"
#include "core/media/image.h"
#include "core/media/sim_images.h"
#include "core/media/sim_job.h"
#include "core/media/video_tools.h"

namespace kv::media {

// Lower-case extensions of the files taken as videos.
const std::vector<std::string>& video_extensions();

// Horizontal bits in words 0-3 and vertical bits in words 4-7; cell (x, y) of the 16 x 16 grid
// is bit (16y + x) mod 64 of word (16y + x) / 64 of its half.
FrameHash video_frame_hash(const Image& img);

// Mean differing bits per still; the largest u32 when the frame counts differ or are zero.
uint32_t video_distance(const HashedVideo& a, const HashedVideo& b);
// Lengths within 2 % (at least 2 s) and a distance of at most `threshold`.
bool videos_similar(const HashedVideo& a, const HashedVideo& b, uint32_t threshold);

// Groups as indexes into `videos`: pivots by pixel count then size, largest first; groups by
// total size, largest first.
std::vector<std::vector<size_t>> group_sim_videos(const std::vector<HashedVideo>& videos,
                                                  uint32_t threshold);
SimGrouping group_videos(const std::vector<HashedVideo>& videos, uint32_t threshold);

// Workers of the hashing pool: the variable's value when it is an unsigned decimal (one
// leading "+" allowed; 0 means one per processor), else half the processors within 2..8.
// At most 64 either way.
unsigned video_worker_count(const char* variable, unsigned cpus);

// The per-video step: a cache hit, or a probe and five grabs; nothing for a video that does
// not give all five stills (counted, never cached, so it is tried again next time).
std::optional<HashedVideo> hash_one_video(const VideoTools& tools, const ImageCandidate& c,
                                          SimProgress& progress, VideoHashCache& cache,
                                          std::mutex& cache_mutex);

// Test seam: starts one worker of the hashing pool; replaced to see a pool that cannot start.
// An empty function restores std::thread.
using VideoWorkerStart = std::function<std::thread(std::function<void()>)>;
void set_video_worker_start(VideoWorkerStart start);

// All candidates on a pool of the job's own, in candidate order; the cache is updated in place.
std::vector<HashedVideo> hash_videos(const VideoTools& tools,
                                     const std::vector<ImageCandidate>& candidates,
                                     VideoHashCache& cache, SimProgress& progress);

// The job's thread body: the candidate walk under the lock `with_tree` takes, the cache file
// loaded and saved around the hashing, the log line and the finish step.
void sim_videos_thread_main(std::shared_ptr<SimVideosJob> job, WithTree with_tree, VideoTools tools,
                            NodeId id, uint64_t min_size, std::string cache_path);
// Starts the thread above, not joined; false when it cannot start (the job is then finished
// empty, so that it does not stay running).
bool start_sim_videos_thread(std::shared_ptr<SimVideosJob> job, WithTree with_tree,
                             VideoTools tools, NodeId id, uint64_t min_size,
                             std::string cache_path);

}  // namespace kv::media
