// One run of the identical-folder search, on a thread of its own; the latest run sits in a slot
// that the status command reads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dupes/folders.h"
#include "core/dupes/progress.h"
#include "core/frame/job_slot.h"
#include "core/index/rows.h"

namespace kv {

struct DupFolderGroup {
  std::vector<ListRow> folders;
  std::vector<std::string> paths;
  uint64_t size = 0;
  uint64_t files = 0;
};

inline constexpr size_t kDupFolderGroupsMax = 300;

struct DupFoldersJob : JobRecord<Timed<std::vector<DupFolderGroup>>> {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  JobProgress progress;
  std::atomic<bool>& cancel = progress.cancelled;
  uint64_t generation = 0;
};

std::shared_ptr<DupFoldersJob> new_dup_folders_job(uint64_t generation);

// The steps that need the tree, given by the caller so this stays free of how the index is
// locked: `with_tree` runs `fn` under the index lock, `with_copy` on a copy of the tree taken in
// a short hold, for the pass over all of it.
struct DupFoldersAccess {
  std::function<void(const std::function<void(const Tree&)>& fn)> with_tree;
  std::function<void(const std::function<void(const Tree&)>& fn)> with_copy;
  std::function<std::vector<uint8_t>(const Tree&)> zones;
};

void dup_folders_thread_main(std::shared_ptr<DupFoldersJob> job, DupFoldersAccess access,
                             NodeId id);
void start_dup_folders_thread(std::shared_ptr<DupFoldersJob> job, DupFoldersAccess access,
                              NodeId id);

}  // namespace kv
