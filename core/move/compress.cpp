/*
 * Switches compression on or off for a whole folder tree and estimates beforehand what that would
 * save. Both paths start from the same listing of files and subfolders, and reach the system
 * through CompressOps, so the three operations can be replaced. The estimate packs samples of the
 * largest files with LZ4 and applies their ratio to the rest. The switch goes file by file, passes
 * over files held by other programs, and reports through atomics that another thread can read.
 */
#include "core/move/compress.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/btrfs.h"
#include "core/os/fs.h"
#include "core/os/procs.h"
#include "core/os/remove.h"
#include "core/os/tree_list.h"

namespace kv::move {

namespace {

// Zero stays zero and an exact multiple is unchanged; anything between goes up to the next
// multiple.
uint64_t round_up(uint64_t n) { return (n + kRoundUnit - 1) / kRoundUnit * kRoundUnit; }

}  // namespace

// A folder that cannot be opened gives an empty listing, which callers cannot tell from an empty
// folder.
CompressListing list_compress_files(const std::string& folder) {
  CompressListing out;
  auto dir = os::open_dir(folder);
  if (!dir) return out;
  auto path_of = [&](std::string_view rel) {
    return (folder == "/" ? "/" : folder + "/").append(rel);
  };
  os::TreeVisitor visit;
  // A folder counts once it is entered, even when it then cannot be opened.
  visit.folder = [&](uint32_t n, std::string_view rel) {
    // Number 0 is left out of the list; compress_folder switches the given folder by a call of its
    // own.
    if (n != 0) out.folders.push_back(path_of(rel));
    return os::TreeStep::Go;
  };
  visit.entry = [&](const os::TreeEntry& e) {
    if (e.kind == os::TreeKind::File)
      out.files.push_back({path_of(e.rel), e.stamp.size, e.stamp.dev, e.stamp.ino});
    return e.kind == os::TreeKind::Dir ? os::TreeStep::Go : os::TreeStep::Skip;
  };
  // An entry that cannot be looked at leaves the rest of its folder unlisted; one gone since
  // the listing is simply not there.
  visit.failed = [](const os::TreeFailure& f) {
    return f.what == os::TreeFailure::Look && f.error.code != ENOENT ? os::TreeStep::Skip
                                                                     : os::TreeStep::Go;
  };
  os::walk_tree(*dir, visit);
  return out;
}

CompressOps system_compress_ops() {
  return {[](const std::string& p) { return os::allocated_size(p); },
          [](const std::string& root, const std::string& p,
             bool on) -> std::expected<void, os::OsError> {
            // The setting is applied through the parent and name found by reach, which starts from
            // root, not by opening the full path again.
            auto place = os::ItemPlace::reach(root, p);
            if (!place) return std::unexpected(place.error());
            return os::set_compression_at(place->parent(), place->name(), on);
          },
          [](const FileIds& ids) { return os::held_ids(ids); }};
}

CompressEstimate compress_estimate_of(const std::string& folder, const CompressOps& ops) {
  CompressEstimate est;
  auto listing = list_compress_files(folder);
  auto& files = listing.files;
  est.files = files.size();
  for (const auto& f : files) est.bytes += f.size;
  for (const auto& f : files) est.alloc_now += ops.allocated(f.path);
  // Largest first, so that the limited number of attempts covers as much of the data as possible.
  std::sort(files.begin(), files.end(),
            [](const CompressFile& a, const CompressFile& b) { return a.size > b.size; });

  std::vector<char> buf(kSampleChunk);
  // The bound is LZ4's worst case for a full chunk, so data that does not shrink still fits the
  // buffer.
  std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(kSampleChunk)));
  uint64_t comp_total = 0, raw_total = 0, sampled_alloc = 0;
  double estimate = 0;
  size_t attempts = 0;
  for (const auto& f : files) {
    if (attempts == kSampleAttempts) break;
    // Counted before the file is opened, so unreadable files use up attempts too and cannot make
    // the loop run through the whole listing.
    ++attempts;
    auto file = os::open_read(f.path);
    if (!file) continue;
    const uint64_t want = std::min(f.size, kSamplePerFile);
    uint64_t got = 0, raw4k = 0, comp4k = 0;
    while (got < want) {
      // Each read asks for a full chunk, so got can pass want by less than one chunk.
      auto n = file->read_at(got, buf.data(), buf.size());
      if (!n || *n == 0) break;
      const int c = LZ4_compress_default(buf.data(), packed.data(), static_cast<int>(*n),
                                         static_cast<int>(packed.size()));
      const uint64_t raw = round_up(*n);
      raw4k += raw;
      // Packed data is counted in whole units and never above the raw size: a chunk of 32 units
      // that packs to 9.3 counts as 10, and one that grows to 32.1 counts as 32.
      comp4k += std::min(round_up(static_cast<uint64_t>(std::max(c, 0))), raw);
      got += *n;
    }
    const uint64_t a = ops.allocated(f.path);
    comp_total += comp4k;
    raw_total += raw4k;
    sampled_alloc += a;
    ++est.sampled_files;
    est.sampled_bytes += got;
    // The ratio is applied to the space held on disk, not to the file's length: 100 MiB allocated
    // with a sample packing to 40 % adds 40 MiB. A file that gave no data counts as unchanged.
    estimate += static_cast<double>(a) *
                (raw4k == 0 ? 1.0 : static_cast<double>(comp4k) / static_cast<double>(raw4k));
  }
  const double ratio =
      raw_total == 0 ? 1.0 : static_cast<double>(comp_total) / static_cast<double>(raw_total);
  // Sizes on disk are asked for twice and may change in between, so the subtraction is guarded
  // against wrapping below zero.
  const uint64_t rest = est.alloc_now > sampled_alloc ? est.alloc_now - sampled_alloc : 0;
  estimate += static_cast<double>(rest) * ratio;
  // As a double this limit rounds up to 2^64, which no longer fits the integer, so the test below
  // uses >= and avoids an undefined conversion.
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
  est.alloc_after = estimate >= kMax ? std::numeric_limits<uint64_t>::max()
                                     : static_cast<uint64_t>(std::trunc(estimate));
  return est;
}

CompressResult compress_folder(const std::string& folder, bool on, CompressProgress& progress,
                               const std::atomic<bool>& cancel, const CompressOps& ops) {
  CompressResult r;
  auto listing = list_compress_files(folder);
  uint64_t total = 0;
  for (const auto& f : listing.files) total += f.size;
  progress.total_bytes.store(total);
  r.files = listing.files.size();
  for (const auto& f : listing.files) r.alloc_before += ops.allocated(f.path);
  // A folder that keeps its old setting still has its files switched one by one.
  (void)ops.set(folder, folder, on);
  for (const auto& d : listing.folders) (void)ops.set(folder, d, on);
  auto fail = [&](const CompressFile& f, const std::string& why) {
    // Each failure is counted, but only the first kFailureTexts get a text, so failed may be
    // larger than the list.
    ++r.failed;
    if (r.failures.size() < kFailureTexts)
      r.failures.push_back(
          translate("common.pathReason", {{"path", lossy_utf8(f.path)}, {"e", why}}));
  };
  std::set<std::pair<uint64_t, uint64_t>> held;
  size_t checked_until = 0;
  const auto& files = listing.files;
  for (size_t i = 0; i < files.size(); ++i) {
    const CompressFile& f = files[i];
    if (cancel.load()) {
      r.cancelled = true;
      break;
    }
    // The kernel's rewrite loses no write, but a program that holds the file (a running
    // virtual machine, a database) would pay for a rewrite of everything under its feet.
    if (i == checked_until) {
      FileIds ids;
      uint64_t bytes = 0;
      for (; checked_until < files.size() && ids.size() < kHeldBatch && bytes < kHeldBatchBytes;
           ++checked_until) {
        ids.emplace_back(files[checked_until].dev, files[checked_until].ino);
        bytes += files[checked_until].size;
      }
      auto found = ops.held(ids);
      held = {found.begin(), found.end()};
    }
    // Files are matched by device and inode, so one held open through another hard link is
    // recognised too.
    if (held.count({f.dev, f.ino}))
      fail(f, translate("cp.inUse"));
    else if (auto s = ops.set(folder, f.path, on); !s)
      fail(f, s.error().code == EBUSY ? translate("cp.inUse") : s.error().text);
    // Held and failed files count as well, so done_bytes reaches the total unless the run is
    // cancelled.
    progress.done_bytes.fetch_add(f.size);
  }
  // Measured over the full listing even after a cancel, so that it compares with alloc_before.
  for (const auto& f : listing.files) r.alloc_after += ops.allocated(f.path);
  return r;
}

std::shared_ptr<CompressJob> new_compress_job() {
  auto job = std::make_shared<CompressJob>();
  job->started = true;
  job->running.store(true);
  job->start = std::chrono::steady_clock::now();
  return job;
}

// folder, shown and ops are references, so they must stay alive until this returns.
void compress_thread_main(const std::string& folder, const std::string& shown,
                          std::shared_ptr<CompressJob> job, bool on, const CompressOps& ops) {
  CompressResult r = compress_folder(folder, on, job->progress, job->cancel, ops);
  log_line("compress", std::string(on ? "on" : "off") + " " + shown + ": " +
                           std::to_string(r.alloc_before) + " -> " + std::to_string(r.alloc_after) +
                           " bytes on disk, " + std::to_string(r.failed) + " failed");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job->start)
          .count();
  // The result is moved into the job here, so the log line above has to read it first.
  job->finish({std::move(r), ms});
}

}  // namespace kv::move
