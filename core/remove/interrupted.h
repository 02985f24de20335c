// Delete runs that never finished because their process was killed: their history records
// (written before the first item) still say they run, in a process that is gone. The first
// look in a process completes each such record from what the disk shows (what is in the
// trash, what is gone), marks it interrupted, and takes back the trash records that run left
// without an item, so that the next start can say what happened and offer the restore.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/os/trash.h"

namespace kv::remove {

struct InterruptedRun {
  uint64_t id = 0;
  std::string kind;    // "recycle" or "delete"
  uint64_t items = 0;  // items the run was about to delete
  uint64_t done = 0;   // of them: in the trash (recycle) or gone (delete)
  uint64_t bytes = 0;  // their size
  std::string note;    // the record's note, translated
};

// Completes the records of runs whose process is gone; safe to call from several threads, and
// the work is done once per process and history file (later calls return the same list).
std::vector<InterruptedRun> recover_interrupted_runs(
    const std::string& path = history::history_path());

// The trash and disk steps of the recovery, replaceable for tests.
struct RecoveryOps {
  // Every trash entry of the drives of these paths, orphans included.
  std::function<std::vector<os::TrashEntry>(const std::vector<std::string>& paths)> list;
  std::function<void(const os::TrashEntry&)> drop_orphan;
  // Whether an item of a permanent run is gone (reached from its root when known).
  std::function<bool(const std::optional<std::string>& root, const std::string& path)> gone;
  // Whether the process a record names still runs.
  std::function<bool(const std::string& token)> alive;
};
RecoveryOps system_recovery_ops();
// One pass, without the once-per-process memory (tests).
std::vector<InterruptedRun> recover_interrupted_now(const std::string& path,
                                                    const RecoveryOps& ops);

}  // namespace kv::remove
