// Compressing a folder with the file system's own compression: which files a run touches, how
// much space they take now, and about how much they would take compressed. The estimate reads
// at most 1 MiB from each of at most 2,000 of the largest files and compresses it in 64 KiB
// blocks, so it costs the same on a folder of any size.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/job_slot.h"
#include "core/os/error.h"

namespace kv::move {

struct CompressFile {
  std::string path;  // exact bytes
  uint64_t size = 0;
  uint64_t dev = 0, ino = 0;
};
struct CompressListing {
  std::vector<CompressFile> files;
  std::vector<std::string> folders;  // each before its contents
};
// Every file and folder below the folder, depth first. Links, mount points and special files
// are left out with everything behind them; what cannot be read is skipped.
CompressListing list_compress_files(const std::string& folder);

// The system calls of the estimate and the run; tests put failing ones in. `set` switches
// `path`, reached from the run's folder `root` with no link followed and no mount crossed;
// `held` answers which of the files (device, inode) another program holds.
using FileIds = std::vector<std::pair<uint64_t, uint64_t>>;
struct CompressOps {
  std::function<uint64_t(const std::string&)> allocated;
  std::function<std::expected<void, os::OsError>(const std::string& root, const std::string& path,
                                                 bool on)>
      set;
  std::function<FileIds(const FileIds&)> held;
};
CompressOps system_compress_ops();

struct CompressEstimate {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t alloc_now = 0;
  uint64_t alloc_after = 0;
  uint64_t sampled_files = 0;
  uint64_t sampled_bytes = 0;
};
inline constexpr size_t kSampleAttempts = 2000;
inline constexpr uint64_t kSamplePerFile = 1 << 20;
inline constexpr size_t kSampleChunk = 1 << 16;
inline constexpr uint64_t kRoundUnit = 4096;

CompressEstimate compress_estimate_of(const std::string& folder,
                                      const CompressOps& ops = system_compress_ops());

struct CompressProgress {
  std::atomic<uint64_t> done_bytes{0};
  std::atomic<uint64_t> total_bytes{0};
};

struct CompressResult {
  uint64_t files = 0;
  uint64_t failed = 0;
  uint64_t alloc_before = 0;
  uint64_t alloc_after = 0;
  bool cancelled = false;
  std::vector<std::string> failures;  // the first five
};
inline constexpr size_t kFailureTexts = 5;
inline constexpr size_t kHeldBatch = 256;
inline constexpr uint64_t kHeldBatchBytes = 256ull << 20;

// Switches the folder, its folders and then its files one by one; the cancel flag is looked at
// before each file. A file another program holds is left as it is and counted as failed, in
// use: it is looked for right before each group of at most kHeldBatch files or
// kHeldBatchBytes listed bytes.
CompressResult compress_folder(const std::string& folder, bool on, CompressProgress& progress,
                               const std::atomic<bool>& cancel,
                               const CompressOps& ops = system_compress_ops());

// One run as the slot keeps it. The idle job the slot starts with was never started.
struct CompressJob : JobRecord<Timed<CompressResult>> {
  std::atomic<bool> cancel{false};
  bool started = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  CompressProgress progress;
};
std::shared_ptr<CompressJob> new_compress_job();
// The worker's body: runs the folder, logs the outcome, stores the result with its time, and
// ends the job.
void compress_thread_main(const std::string& folder, const std::string& shown,
                          std::shared_ptr<CompressJob> job, bool on,
                          const CompressOps& ops = system_compress_ops());

}  // namespace kv::move
