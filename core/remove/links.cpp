/*
 * Estimates how many bytes deleting files frees when some of them share their data through hard
 * links. hardlink_candidates turns each selection into a record: all its files, or for a large one
 * the biggest files and an evenly spaced sample of the rest. honest_pass and
 * double_counted_estimate query those names through stat_many_with_limit, which works in parallel
 * and may skip names, and scale the sample's outcome up to the whole rest.
 */
#include "core/remove/links.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/index/tree_ops.h"
#include "core/os/fs.h"

namespace kv::remove {
namespace {

// The time checks of a pass go through here, so a clock given in the limits alone decides when
// time runs out.
std::chrono::steady_clock::time_point now(const StatLimits& l) {
  return l.clock ? l.clock() : std::chrono::steady_clock::now();
}

// Rounded half away from zero, negative as 0, beyond the range as the largest value.
uint64_t to_u64(double v) {
  v = std::round(v);
  // Written as a negation so that NaN gives 0 as well.
  if (!(v > 0)) return 0;
  // As a double this literal is 2 to the power 64, the first value the cast could not represent.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

std::optional<FileLinks> link_stat_by_name(const std::string& path) {
  auto s = os::link_stat(path);
  if (!s) return std::nullopt;
  // A count of 0 is raised to 1, because double_counted_estimate divides by it.
  return FileLinks{s->dev, s->ino, static_cast<uint32_t>(std::max<uint64_t>(1, s->nlink))};
}

// Gives one record per id list, in the same order and even for an empty list, so a caller with one
// list may take front().
std::vector<LinkCandidates> hardlink_candidates(const Tree& tree,
                                                const std::vector<std::vector<NodeId>>& id_lists,
                                                size_t cap, LinkMeasure measure) {
  auto bytes = [&](NodeId f) {
    return measure == LinkMeasure::Alloc ? tree.nodes[f].alloc : tree.nodes[f].size;
  };
  std::vector<LinkCandidates> out;
  for (const auto& ids : id_lists) {
    LinkCandidates c;
    std::vector<NodeId> files = file_ids_for_link_count(tree, ids);
    for (NodeId f : files) c.listed_bytes += bytes(f);
    c.files = files.size();
    auto cand = [&](NodeId f) { return CandidateFile{node_path_bytes(tree, f), bytes(f)}; };
    if (cap == 0 || files.size() <= cap) {
      for (NodeId f : files) c.top.push_back(cand(f));
    } else {
      // Stable, so files of equal size keep their order and the same input gives the same sample.
      std::stable_sort(files.begin(), files.end(),
                       [&](NodeId a, NodeId b) { return bytes(a) > bytes(b); });
      // With a cap of 20 and 100 files, k is 2 and the two biggest go to top. The other 98 are
      // spread over 18 places, a stride of about 5.44, so the sample takes indices 2, 7, 12, 18
      // and so on. The stride is above 1 because the files outnumber the cap, so none is taken
      // twice.
      const size_t k = cap / 10;
      for (size_t i = 0; i < k; ++i) c.top.push_back(cand(files[i]));
      const size_t rest = files.size() - k;
      for (size_t i = k; i < files.size(); ++i) c.rest_bytes += bytes(files[i]);
      const double stride = static_cast<double>(rest) / static_cast<double>(cap - k);
      for (size_t i = 0; i < cap - k; ++i)
        c.sample.push_back(cand(files[k + static_cast<size_t>(static_cast<double>(i) * stride)]));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<LinkStat> stat_many_with_limit(const std::vector<CandidateFile>& files,
                                           HonestProgress& progress, const StatStep& step,
                                           const StatLimits& limits,
                                           std::chrono::steady_clock::time_point start) {
  // Each index is written by one task, so the results need no lock and keep the order of the
  // files.
  std::vector<LinkStat> out(files.size());
  auto one = [&](size_t i) {
    LinkStat& s = out[i];
    s.size = files[i].size;
    // A stop skips every name not yet begun, while lateness applies only after 50 checks. Threads
    // that tested the counter before others raised it can take the count slightly past 50.
    bool stop = progress.stop.load(std::memory_order_relaxed);
    bool late = limits.time_limit && now(limits) - start > *limits.time_limit;
    // Past the limit, the first 50 names of a pass are still queried.
    if (stop || (late && progress.checked.load() > 49)) {
      s.kind = LinkStat::Kind::Skipped;
      return;
    }
    auto r = step(files[i].path);
    s.kind = r ? LinkStat::Kind::Linked : LinkStat::Kind::Failed;
    if (r) s.id = *r;
    // Failed queries count as well, so a pass that skips nothing ends with checked equal to
    // to_check.
    progress.checked.fetch_add(1);
  };
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size(), 128),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i < r.end(); ++i) one(i);
                      });
  };
  if (limits.threads > 0) {
    // The arena bounds the threads that share the loop, the calling one included.
    tbb::task_arena arena(static_cast<int>(limits.threads));
    arena.execute(body);
  } else {
    body();
  }
  return out;
}

std::vector<HonestResult> honest_pass(const std::vector<LinkCandidates>& records,
                                      HonestProgress& progress, const StatStep& step,
                                      const StatLimits& limits) {
  // Taken once, so the time limit covers all records together instead of starting anew for each.
  const auto start = now(limits);
  uint64_t total = 0;
  for (const auto& r : records) total += r.top.size() + r.sample.size();
  progress.to_check.store(total);
  std::vector<HonestResult> out;
  for (const auto& rec : records) {
    HonestResult h;
    double freed = 0, unchecked = 0, checked_bytes = 0;
    struct Group {
      uint64_t size, count;
      uint32_t links;
    };
    // Names of one file share device and inode, and its bytes are freed only when all its names
    // go. Of a file with 3 links, 2 selected names add nothing and 3 add its size once.
    std::map<std::pair<uint64_t, uint64_t>, Group> groups;
    for (const auto& s : stat_many_with_limit(rec.top, progress, step, limits, start)) {
      switch (s.kind) {
        case LinkStat::Kind::Skipped:
          unchecked += static_cast<double>(s.size);
          break;
        case LinkStat::Kind::Failed:
          ++h.errors;
          [[fallthrough]];
        case LinkStat::Kind::Linked:
          ++h.checked;
          checked_bytes += static_cast<double>(s.size);
          // A failed query takes the else branch and counts as fully freed, like a file with one
          // link.
          if (s.kind == LinkStat::Kind::Linked && s.id.links >= 2) {
            ++h.linked;
            h.linked_bytes += s.size;
            auto [it, fresh] =
                groups.try_emplace({s.id.dev, s.id.ino}, Group{s.size, 0, s.id.links});
            it->second.size = std::max(it->second.size, s.size);
            ++it->second.count;
          } else {
            freed += static_cast<double>(s.size);
          }
          break;
      }
    }
    for (auto& [id, g] : groups)
      if (g.count >= g.links) freed += static_cast<double>(g.size);
    h.estimated = !rec.sample.empty();
    if (unchecked > 0) {
      // Skipped names are assumed to free the same share as checked ones: 60 freed of 100 checked,
      // with 50 unchecked, adds 30. If no bytes were checked, the skipped ones count in full.
      freed += checked_bytes > 0 ? std::round(freed * unchecked / checked_bytes) : unchecked;
      h.timed_out = true;
      h.estimated = true;
    }
    if (!rec.sample.empty()) {
      double sample_freed = 0, sample_checked = 0;
      for (const auto& s : stat_many_with_limit(rec.sample, progress, step, limits, start)) {
        if (s.kind == LinkStat::Kind::Skipped) {
          h.timed_out = true;
          continue;
        }
        ++h.checked;
        sample_checked += static_cast<double>(s.size);
        if (s.kind == LinkStat::Kind::Failed) ++h.errors;
        // A sample cannot tell whether a file's other names are selected too, so linked files
        // count as not freed here.
        if (s.kind == LinkStat::Kind::Linked && s.id.links >= 2)
          ++h.linked;
        else
          sample_freed += static_cast<double>(s.size);
      }
      if (sample_checked > 0) {
        // If 300 of 400 checked sample bytes are freed and rest_bytes is 4000, k is 3000 and the
        // remaining 1000 go to linked_bytes.
        uint64_t k = to_u64(sample_freed * static_cast<double>(rec.rest_bytes) / sample_checked);
        freed += static_cast<double>(k);
        h.linked_bytes += rec.rest_bytes > k ? rec.rest_bytes - k : 0;
      } else {
        freed += static_cast<double>(rec.rest_bytes);
      }
    }
    // Capping the estimate at the listed bytes also keeps the subtraction for shared from
    // wrapping.
    h.freed = std::min(to_u64(freed), rec.listed_bytes);
    h.listed = rec.listed_bytes;
    h.shared = h.listed - h.freed;
    h.files = rec.files;
    out.push_back(h);
  }
  return out;
}

uint64_t double_counted_estimate(const LinkCandidates& record, HonestProgress& progress,
                                 const StatStep& step) {
  StatLimits limits;
  auto counted = [](const LinkStat& s) {
    // Each name of a file with n links is charged the excess (n - 1) / n of its size. For 300
    // bytes and 3 links that is 200, so three names give 600 of 900 and leave one copy.
    return s.kind == LinkStat::Kind::Linked ? s.size * (s.id.links - 1) / s.id.links : 0;
  };
  uint64_t d = 0;
  for (const auto& s : stat_many_with_limit(record.top, progress, step, limits, now(limits)))
    d += counted(s);
  double t = 0, sum = 0;
  for (const auto& s : stat_many_with_limit(record.sample, progress, step, limits, now(limits))) {
    t += static_cast<double>(s.size);
    sum += static_cast<double>(counted(s));
  }
  // Without a sample, or with only empty files in it, there is no share to scale and t cannot be a
  // divisor.
  if (t == 0) return d;
  uint64_t extra = to_u64(sum * static_cast<double>(record.rest_bytes) / t);
  // Compared by subtraction because d + extra could itself overflow; the sum then stays at the
  // maximum.
  return extra > UINT64_MAX - d ? UINT64_MAX : d + extra;
}

}  // namespace kv::remove
