// Hard-link accounting: how many bytes deleting a selection really frees when some of its
// files have further names, and how many bytes a scan counts twice. A file is known by its
// device and inode, so equal inode numbers on two devices are two files.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/index/tree.h"

namespace kv::remove {

struct CandidateFile {
  std::string path;   // exact bytes
  uint64_t size = 0;  // in the measure of the candidates (allocated bytes unless asked)
};

struct LinkCandidates {
  std::vector<CandidateFile> top;     // queried one by one
  std::vector<CandidateFile> sample;  // evenly spaced among the rest, scaled to rest_bytes
  uint64_t listed_bytes = 0;
  uint64_t files = 0;
  uint64_t rest_bytes = 0;
};

struct FileLinks {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t links = 1;
};
// The stat step: a file's identity and link count, or none when it cannot be read. Called
// from several threads at once.
using StatStep = std::function<std::optional<FileLinks>(const std::string& path)>;
std::optional<FileLinks> link_stat_by_name(const std::string& path);

struct LinkStat {
  enum class Kind : uint8_t { Failed, Linked, Skipped } kind = Kind::Skipped;
  uint64_t size = 0;
  FileLinks id;
};

struct HonestProgress {
  std::atomic<uint64_t> checked{0};
  std::atomic<uint64_t> to_check{0};
  std::atomic<bool> stop{false};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
struct StatLimits {
  uint64_t threads = 0;  // 0: the shared pool; n: a pool of n threads for the pass
  std::optional<std::chrono::steady_clock::duration> time_limit;
  Clock clock;  // the steady clock when empty
};

struct HonestResult {
  uint64_t listed = 0;
  uint64_t freed = 0;
  uint64_t shared = 0;
  uint64_t files = 0;
  uint64_t linked = 0;
  uint64_t linked_bytes = 0;
  uint64_t errors = 0;
  uint64_t checked = 0;
  bool timed_out = false;
  bool estimated = false;
};

// What deleting frees is blocks on the disk: a sparse 20 GB image holding 200 MB frees 200 MB,
// so the figures count allocated bytes. The logical size is there for callers that want it.
enum class LinkMeasure : uint8_t { Alloc, Size };

// The files of each id list (a folder: every live non-empty file below it), at most `cap` of
// them queried (0: no cap). The caller holds the index lock.
std::vector<LinkCandidates> hardlink_candidates(const Tree& tree,
                                                const std::vector<std::vector<NodeId>>& id_lists,
                                                size_t cap,
                                                LinkMeasure measure = LinkMeasure::Alloc);
std::vector<LinkStat> stat_many_with_limit(const std::vector<CandidateFile>& files,
                                           HonestProgress& progress, const StatStep& step,
                                           const StatLimits& limits,
                                           std::chrono::steady_clock::time_point start);
// A file of several names counts once, with the largest size any of its selected names has
// (an index may give a file's blocks to one of its names only).
std::vector<HonestResult> honest_pass(const std::vector<LinkCandidates>& records,
                                      HonestProgress& progress, const StatStep& step,
                                      const StatLimits& limits);
uint64_t double_counted_estimate(const LinkCandidates& record, HonestProgress& progress,
                                 const StatStep& step);

}  // namespace kv::remove
