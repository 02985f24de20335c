// One run of the duplicate-file search: started by a command that took the candidate files from
// the index, worked on its own thread, read by the status and groups commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dupes/finder.h"
#include "core/dupes/progress.h"
#include "core/frame/job_slot.h"

namespace kv {

struct DupesResult {
  std::vector<DupeGroup> groups;
  std::vector<DupeGroup> program_groups;
  uint64_t generation = 0;
  double elapsed_ms = 0;
  std::vector<uint8_t> zones;
};

struct DupesJob : JobRecord<DupesResult> {
  JobProgress progress;
  // The job slot stops a job through this name.
  std::atomic<bool>& cancel = progress.cancelled;
};

// Runs `fn` on the tree the search is for, here on a copy taken in a short hold of the index
// lock; given by the caller so that this stays free of how the index is locked.
using WithTree = std::function<void(const std::function<void(const Tree&)>& fn)>;

// What the page asked for: the folder, the smallest size, the extensions (lower case without a
// dot; empty means every file).
struct DupesRequest {
  NodeId id = 0;
  uint64_t min_size = 0;
  std::vector<std::string> exts;
};

// The job's thread: takes the folder's files, their zones and the names of the files that share
// a size from one copy of the tree, drops the copy, hashes through a copy of the cache file of
// its own, saves it, splits the groups by zone and stores the result; `running` clears last.
void dupes_thread_main(DupesRequest request, uint64_t generation, std::shared_ptr<DupesJob> job,
                       WithTree with_copy);

// Starts the thread detached. A thread that cannot start leaves the job finished without a
// result, so a poller never waits forever.
void start_dupes_thread(DupesRequest request, uint64_t generation, std::shared_ptr<DupesJob> job,
                        WithTree with_copy);

}  // namespace kv
