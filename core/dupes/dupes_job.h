// One run of the duplicate-file search: started by a command that took the candidate files from
// the index, worked on its own thread, read by the status and groups commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/dupes/finder.h"
#include "core/dupes/progress.h"

namespace kv {

struct DupesResult {
  std::vector<DupeGroup> groups;
  std::vector<DupeGroup> program_groups;
  uint64_t generation = 0;
  double elapsed_ms = 0;
  std::vector<uint8_t> zones;
};

struct DupesJob {
  JobProgress progress;
  // The job slot stops a job through this name.
  std::atomic<bool>& cancel = progress.cancelled;
  std::mutex mutex;
  std::optional<DupesResult> result;  // under `mutex`
  std::atomic<bool> running{false};
};

// Runs `fn` under the index lock of the tree the seeds came from; given by the caller so that this
// stays free of how the index is locked.
using WithTree = std::function<void(const std::function<void(const Tree&)>& fn)>;

// The job's thread: groups the seeds by size, takes the names of the grouped files under the
// lock once more, hashes through a copy of the cache file of its own, saves it, splits the
// groups by zone and stores the result; `running` clears last.
void dupes_thread_main(std::vector<DupeSeed> seeds, std::vector<uint8_t> zones, uint64_t generation,
                       std::shared_ptr<DupesJob> job, WithTree with_tree);

// Starts the thread detached. A thread that cannot start leaves the job finished without a
// result, so a poller never waits forever.
void start_dupes_thread(std::vector<DupeSeed> seeds, std::vector<uint8_t> zones,
                        uint64_t generation, std::shared_ptr<DupesJob> job, WithTree with_tree);

}  // namespace kv
