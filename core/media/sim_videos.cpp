/*
 * Turns candidate video files into picture hashes and groups the ones that look alike. The job
 * thread collects candidates through with_tree, builds their paths afterwards, loads the cache,
 * hashes on a pool, saves the cache and finishes the job. Workers claim indexes from one atomic
 * counter and write to separate slots, so only the cache map needs a mutex among them. Grouping
 * works on positions sorted by picture size and maps them back to the caller's indexes at the end.
 */
#include "core/media/sim_videos.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <system_error>

#include "core/advice/zones.h"
#include "core/frame/log.h"
#include "core/media/dhash.h"
#include "core/media/sim_groups.h"
#include "core/os/sys.h"

namespace kv::media {
namespace {

// 17 samples a side give 16 neighbour differences per row and per column: 256 bits in each
// direction, 512 in all.
constexpr uint32_t kGrid = 17;
constexpr uint32_t kStillWidth = 64;
constexpr unsigned kMaxWorkers = 64;

// Guards the function held by worker_start(), which may be replaced while a pool is starting.
std::mutex start_mutex;
VideoWorkerStart& worker_start() {
  static VideoWorkerStart start;
  return start;
}

std::thread start_worker(std::function<void()> fn) {
  // The function is copied under the lock and called after it is released, so a replacement
  // meanwhile cannot destroy it in mid-call, and a start function may itself call
  // set_video_worker_start.
  VideoWorkerStart start;
  {
    std::lock_guard lk(start_mutex);
    start = worker_start();
  }
  if (start) return start(std::move(fn));
  return std::thread(std::move(fn));
}

}  // namespace

const std::vector<std::string>& video_extensions() {
  static const std::vector<std::string> exts{"mp4", "mkv", "mov", "webm", "avi", "m4v",
                                             "wmv", "flv", "mpg", "mpeg", "ts"};
  return exts;
}

FrameHash video_frame_hash(const Image& img) {
  // The picture is squeezed to a square whatever its shape, so stills of different sizes and
  // aspect ratios give comparable bits.
  const Image g = to_grey8(resize_area(img, kGrid, kGrid));
  auto p = [&](uint32_t x, uint32_t y) { return g.px8[size_t{y} * kGrid + x]; };
  FrameHash out{};
  for (uint32_t y = 0; y + 1 < kGrid; ++y) {
    for (uint32_t x = 0; x + 1 < kGrid; ++x) {
      // Cell (3, 2) gives i = 35, bit 35 of words 0 and 4; cell (0, 4) gives i = 64, bit 0 of
      // words 1 and 5.
      const uint32_t i = 16 * y + x;
      const uint64_t bit = uint64_t{1} << (i % 64);
      // The comparison is strict, so equal neighbours leave the bit clear and an evenly coloured
      // still hashes to all zeros, whatever its colour.
      if (p(x + 1, y) < p(x, y)) out[i / 64] |= bit;
      if (p(x, y + 1) < p(x, y)) out[4 + i / 64] |= bit;
    }
  }
  return out;
}

uint32_t video_distance(const HashedVideo& a, const HashedVideo& b) {
  const size_t n = a.frames.size();
  if (n == 0 || n != b.frames.size()) return std::numeric_limits<uint32_t>::max();
  uint32_t sum = 0;
  for (size_t k = 0; k < n; ++k)
    for (size_t w = 0; w < 8; ++w)
      sum += static_cast<uint32_t>(std::popcount(a.frames[k][w] ^ b.frames[k][w]));
  // The division rounds down: 54 differing bits over five stills give 10, which still passes a
  // threshold of 10.
  return sum / static_cast<uint32_t>(n);
}

bool videos_similar(const HashedVideo& a, const HashedVideo& b, uint32_t threshold) {
  // fmax takes the other value when one is not a number.
  const double longer = std::fmax(a.duration, b.duration);
  // Lengths of 60 s and 62.5 s differ by more than the 2 s floor and fail; 600 s and 611 s are
  // within 2 % of the longer, 12.22 s, and pass.
  const double tolerance = std::fmax(0.02 * longer, 2.0);
  const double diff = std::fabs(a.duration - b.duration);
  // A comparison with NaN is false, so without the isnan test a video of unknown length would pass
  // the length check.
  if (std::isnan(diff) || diff > tolerance) return false;
  return video_distance(a, b) <= threshold;
}

std::vector<std::vector<size_t>> group_sim_videos(const std::vector<HashedVideo>& v,
                                                  uint32_t threshold) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Pixel counts are multiplied in 64 bits so that large sizes cannot wrap. Full ties keep the
  // input order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint64_t pa = uint64_t{v[a].width} * v[a].height;
    const uint64_t pb = uint64_t{v[b].width} * v[b].height;
    if (pa != pb) return pa > pb;
    return v[a].size > v[b].size;
  });
  // The callback receives positions in the sorted order, not indexes into v, so both go through
  // order first.
  auto groups = greedy_similar_groups(order.size(), [&](size_t p, size_t q) {
    return videos_similar(v[order[p]], v[order[q]], threshold);
  });
  std::vector<uint64_t> totals;
  totals.reserve(groups.size());
  for (auto& g : groups) {
    uint64_t t = 0;
    for (size_t& pos : g) {
      // The position is overwritten with the real index before v is read with it. With order {2,
      // 0, 1}, the group {0, 2} becomes {2, 1}.
      pos = order[pos];
      t += v[pos].size;
    }
    totals.push_back(t);
  }
  std::vector<size_t> idx(groups.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Indexes are sorted instead of the groups themselves, because totals is matched to groups by
  // position and would no longer fit once groups moved.
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return totals[a] > totals[b]; });
  std::vector<std::vector<size_t>> out;
  out.reserve(groups.size());
  for (size_t i : idx) out.push_back(std::move(groups[i]));
  return out;
}

SimGrouping group_videos(const std::vector<HashedVideo>& videos, uint32_t threshold) {
  return SimGrouping{group_sim_videos(videos, threshold), {}};
}

// With 12 processors, "+6" gives 6, "200" gives 64, "0" gives 12, and an unset variable gives 6.
// Text such as "8x", "-1" or "++3", or a number too large to parse, is ignored like an unset
// variable.
unsigned video_worker_count(const char* variable, unsigned cpus) {
  if (variable && *variable) {
    std::string_view s(variable);
    if (s.front() == '+') s.remove_prefix(1);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && s.front() != '-' && s.front() != '+' && ec == std::errc() &&
        end == s.data() + s.size()) {
      if (n == 0) return std::clamp(cpus ? cpus : 1u, 1u, kMaxWorkers);
      return static_cast<unsigned>(std::min<unsigned long long>(n, kMaxWorkers));
    }
  }
  // A processor count of 0 is taken as 4 here, which gives two workers.
  if (cpus == 0) cpus = 4;
  return std::clamp(cpus / 2, 2u, 8u);
}

std::optional<HashedVideo> hash_one_video(const VideoTools& tools, const ImageCandidate& c,
                                          SimProgress& progress, VideoHashCache& cache,
                                          std::mutex& cache_mutex) {
  // Cancelling is looked at only here: a video already begun runs to its end, and one skipped here
  // does not count in done.
  if (progress.cancelled.load()) return std::nullopt;
  // A path that is not UTF-8 has no safe key: it is hashed every time and never stored.
  const std::optional<std::string> key = cache_key(c.path);
  if (key) {
    std::lock_guard lk(cache_mutex);
    auto it = cache.map.find(*key);
    if (it != cache.map.end() && it->second.size == c.size && it->second.mtime == c.mtime) {
      // This refers into the shared map, so the result is built while the lock is still held.
      const VideoCacheEntry& e = it->second;
      progress.cache_hits.fetch_add(1);
      progress.done.fetch_add(1);
      return HashedVideo{c.path, c.size, c.id, c.mtime, e.duration, e.width, e.height, e.frames};
    }
  }
  // The tools run without the cache lock, so a slow video does not hold up the other workers.
  const auto info = probe_video(tools, c.path);
  if (!info) {
    progress.read_bytes.fetch_add(c.size);
    progress.done.fetch_add(1);
    return std::nullopt;
  }
  std::vector<FrameHash> frames;
  // A video of 100 s is sampled at 10, 30, 50, 70 and 90 s. A failed grab does not stop the later
  // ones.
  for (double at : FRAME_POSITIONS)
    if (auto still = grab_video_frame(tools, c.path, info->duration * at, kStillWidth))
      frames.push_back(video_frame_hash(*still));
  progress.read_bytes.fetch_add(c.size);
  // video_distance compares stills by position, so a missing one would set different moments
  // against each other.
  if (frames.size() != FRAME_POSITIONS.size()) {
    progress.done.fetch_add(1);
    return std::nullopt;
  }
  if (key) {
    std::lock_guard lk(cache_mutex);
    // An outdated entry for the same path is replaced. The frames are copied here because the
    // return below moves them away.
    cache.map[*key] =
        VideoCacheEntry{c.size, c.mtime, info->duration, info->width, info->height, frames};
  }
  progress.done.fetch_add(1);
  return HashedVideo{c.path,         c.size,      c.id,         c.mtime,
                     info->duration, info->width, info->height, std::move(frames)};
}

void set_video_worker_start(VideoWorkerStart start) {
  std::lock_guard lk(start_mutex);
  worker_start() = std::move(start);
}

std::vector<HashedVideo> hash_videos(const VideoTools& tools,
                                     const std::vector<ImageCandidate>& candidates,
                                     VideoHashCache& cache, SimProgress& progress) {
  progress.total.store(candidates.size());
  const unsigned workers =
      video_worker_count(std::getenv("KV_MARLHOFT_VIDEO_JOBS"), os::cpu_count());
  std::mutex cache_mutex;
  // Sized once and never resized while workers run: each writes only the slots it claimed, so no
  // lock is needed, and candidate order is kept.
  std::vector<std::optional<HashedVideo>> slots(candidates.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();)
      slots[i] = hash_one_video(tools, candidates[i], progress, cache, cache_mutex);
  };
  std::vector<std::thread> pool;
  const size_t wanted = std::min<size_t>(workers, candidates.size());
  for (size_t w = 0; w < wanted; ++w) {
    try {
      // The closure refers to locals of this function, so each started thread must be joined
      // before the function returns.
      pool.push_back(start_worker(work));
    } catch (const std::system_error&) {
      break;  // fewer workers than asked; the ones that started share the list
    }
  }
  // With no worker at all the job's own thread hashes, so the run still comes to its end.
  if (pool.empty()) work();
  for (auto& t : pool) t.join();
  std::vector<HashedVideo> out;
  out.reserve(candidates.size());
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

void sim_videos_thread_main(std::shared_ptr<SimVideosJob> job, WithTree with_tree, VideoTools tools,
                            NodeId id, uint64_t min_size, std::string cache_path) {
  std::optional<CandidateSeeds> seeds;
  with_tree([&](const Tree& tree) {
    if (id >= tree.node_count()) return;
    const std::vector<uint8_t> zones = zones_of_subtree(tree, 0);
    seeds = candidate_seeds(tree, id, min_size, zones, video_extensions());
  });
  // An id outside the tree leaves seeds empty; the job is still finished, with no videos, so that
  // it does not stay running.
  if (!seeds) {
    finish_sim_job(*job, std::vector<HashedVideo>{});
    return;
  }
  // The paths are made once the lock is released.
  const std::optional<std::vector<ImageCandidate>> candidates = with_paths(std::move(*seeds));
  VideoHashCache cache = load_video_cache(cache_path);
  // The workers are joined when this returns, so the cache can be saved without its mutex. A
  // cancelled run is saved too, which keeps the hashes made so far.
  std::vector<HashedVideo> hashed = hash_videos(tools, *candidates, cache, job->progress);
  (void)save_video_cache(cache, cache_path);
  log_line("simvideos",
           std::to_string(candidates->size()) + " videos, " + std::to_string(hashed.size()) +
               " read, " + std::to_string(job->progress.cache_hits.load()) + " cache hits, " +
               std::to_string(static_cast<uint64_t>(elapsed_since_ms(job->start))) + " ms");
  finish_sim_job(*job, std::move(hashed));
}

bool start_sim_videos_thread(std::shared_ptr<SimVideosJob> job, WithTree with_tree,
                             VideoTools tools, NodeId id, uint64_t min_size,
                             std::string cache_path) {
  try {
    // job is copied, not moved, because the catch below still needs it to finish the job when no
    // thread starts.
    std::thread(sim_videos_thread_main, job, std::move(with_tree), std::move(tools), id, min_size,
                std::move(cache_path))
        .detach();
    return true;
  } catch (const std::system_error&) {
    finish_sim_job(*job, std::vector<HashedVideo>{});
    return false;
  }
}

}  // namespace kv::media
