// The job record shared by the similar-pictures and similar-videos searches, its status, and
// the rows of the groups found at one likeness threshold. The grouping itself belongs to each
// kind; this file only turns its groups into rows and keeps the last threshold's answer, so
// that a page polling with an unchanged threshold does not group again.
#pragma once
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/job_slot.h"
#include "core/frame/log.h"
#include "core/index/tree.h"
#include "core/media/dhash.h"
#include "core/media/hashed_video.h"

namespace kv::media {

// Counters written by the job's workers and read by the status without a lock.
struct SimProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<bool> cancelled{false};
};

// One member of a group as it was when hashed.
struct SimMember {
  uint64_t size = 0;
  NodeId id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double duration = 0;
};

// One row of a group: the member's figures with its name, folder, path and keep mark read
// from the tree when the rows were built. Texts are display text.
struct SimItem {
  NodeId id = 0;
  std::string name;
  std::string folder;
  std::string path;
  uint64_t size = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double duration = 0;
  bool kept = false;
};

// A run of numbered pictures of one folder, as listed to the page. `folder` and `first_path`
// hold exact bytes; the writer turns them into display text.
struct FrameSequence {
  std::string folder;
  std::string pattern;
  uint64_t count = 0;
  uint64_t bytes = 0;
  NodeId first_id = 0;
  std::string first_path;
};

// The listed sequences and the totals over all of them.
struct SequenceSummary {
  std::vector<FrameSequence> first;  // at most kMaxListedGroups
  uint64_t count = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

inline constexpr size_t kMaxListedGroups = 300;
inline constexpr size_t kMaxListedMembers = 100;

struct SimResult {
  uint64_t files = 0;
  std::vector<std::vector<SimItem>> groups;
  std::vector<uint64_t> more;
  uint64_t total_groups = 0;
  uint64_t total_files = 0;
  SequenceSummary sequences;
};

struct SimStatus {
  bool running = false;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t read_bytes = 0;
  uint64_t cache_hits = 0;
  std::optional<double> elapsed_ms;
  bool cancelled = false;
  std::optional<SimResult> result;
};

// What a kind's grouping gives for one threshold: groups as indexes into the job's items, in
// their final order, and the sequence summary (videos have none).
struct SimGrouping {
  std::vector<std::vector<size_t>> groups;
  SequenceSummary sequences;
};

// Runs `fn` on the tree under the index lock; the caller picks the lock's label.
using WithTree = std::function<void(const std::function<void(const Tree&)>& fn)>;

// One run of a pictures or videos search. Its result is the hashed items, stored once by the
// finish step; the rows of the last threshold asked for are kept beside it.
template <class Item>
struct SimItemsJob : JobRecord<Timed<std::vector<Item>>> {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  SimProgress progress;
  std::atomic<bool>& cancel = progress.cancelled;
  uint64_t generation = 0;
  std::mutex cache_mutex;
  std::optional<std::pair<uint32_t, SimResult>> cache;
};

using SimImagesJob = SimItemsJob<HashedImage>;
using SimVideosJob = SimItemsJob<HashedVideo>;

template <class Item>
std::shared_ptr<SimItemsJob<Item>> new_sim_job(uint64_t generation) {
  auto job = std::make_shared<SimItemsJob<Item>>();
  job->generation = generation;
  job->running.store(true);
  return job;
}

// Milliseconds from `start` to now, 0 when the clock reads earlier.
double elapsed_since_ms(std::chrono::steady_clock::time_point start);

template <class Item>
void finish_sim_job(SimItemsJob<Item>& job, std::vector<Item> items) {
  job.finish({std::move(items), elapsed_since_ms(job.start)});
}

// Rows of the first groups, under the tree lock `with_tree` takes; members whose node is no
// longer in the tree are left out.
SimResult build_sim_result(const WithTree& with_tree,
                           const std::vector<std::vector<SimMember>>& groups,
                           SequenceSummary sequences, uint64_t hashed);

template <class Item>
using SimGrouper = std::function<SimGrouping(const std::vector<Item>& items, uint32_t threshold)>;
template <class Item>
using SimMemberOf = SimMember (*)(const Item& item);

inline SimMember sim_member_of(const HashedImage& h) {
  return {h.size, h.id, h.mtime, h.width, h.height, 0.0};
}
inline SimMember sim_member_of(const HashedVideo& v) {
  return {v.size, v.id, v.mtime, v.width, v.height, v.duration};
}

// The status of a job whose generation the caller has checked: no result while it runs, then
// the result of `threshold`, grouped once and kept until another threshold is asked for.
template <class Item>
SimStatus sim_job_status(SimItemsJob<Item>& job, uint32_t threshold, const SimGrouper<Item>& group,
                         const WithTree& with_tree) {
  // Read once, before the items: a job seen stopped is then seen with them.
  const bool running = job.running.load();
  std::optional<SimResult> result;
  if (!running) {
    {
      std::lock_guard lk(job.cache_mutex);
      if (job.cache && job.cache->first == threshold) result = job.cache->second;
    }
    if (!result) {
      const auto noted = std::chrono::steady_clock::now();
      std::optional<std::pair<std::vector<std::vector<SimMember>>, SequenceSummary>> grouped;
      uint64_t hashed = 0;
      job.read([&](const std::optional<Timed<std::vector<Item>>>& run) {
        if (!run) return;
        const std::vector<Item>& items = run->value;
        SimGrouping g = group(items, threshold);
        std::vector<std::vector<SimMember>> members;
        members.reserve(g.groups.size());
        for (const auto& idx : g.groups) {
          std::vector<SimMember>& m = members.emplace_back();
          m.reserve(idx.size());
          for (size_t i : idx) m.push_back(sim_member_of(items[i]));
        }
        grouped.emplace(std::move(members), std::move(g.sequences));
        hashed = items.size();
      });
      if (grouped) {
        result = build_sim_result(with_tree, grouped->first, std::move(grouped->second), hashed);
        const double ms = elapsed_since_ms(noted);
        log_line("simgroups", "threshold " + std::to_string(threshold) + ": " +
                                  std::to_string(result->total_groups) + " groups in " +
                                  std::to_string(static_cast<uint64_t>(std::llround(ms))) + " ms");
        std::lock_guard lk(job.cache_mutex);
        job.cache.emplace(threshold, *result);
      }
    }
  }
  SimStatus s;
  s.running = running;
  s.done = job.progress.done.load();
  s.total = job.progress.total.load();
  s.read_bytes = job.progress.read_bytes.load();
  s.cache_hits = job.progress.cache_hits.load();
  s.cancelled = job.progress.cancelled.load();
  s.elapsed_ms = job.read(
      [](const auto& run) { return run ? std::optional<double>(run->elapsed_ms) : std::nullopt; });
  s.result = std::move(result);
  return s;
}

}  // namespace kv::media
