// Putting the items of a trash delete back where they were, from its activity-history record.
// The trash entries are read directly: an item is matched by its exact original path, only
// copies deleted around the record's time count, and of several copies the latest comes back.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/os/error.h"
#include "core/os/trash.h"
#include "core/remove/history.h"

namespace kv::remove {

struct RestoreRequest {
  uint64_t from = 0;   // the record's time minus two minutes (0 below that)
  uint64_t until = 0;  // the record's time plus ten minutes
  std::vector<std::string> paths;
};
RestoreRequest restore_request(const HistoryEntry& entry);

struct RestoreOutcome {
  std::vector<std::string> restored;
  std::vector<std::string> missing;
  std::vector<std::string> exists;  // something stood at the old place; left in the trash
};

// The trash steps, replaceable for tests.
struct RestoreOps {
  std::function<std::vector<os::TrashEntry>(const std::vector<std::string>& paths)> list;
  std::function<std::expected<void, os::OsError>(const os::TrashEntry&)> restore;
};
RestoreOps system_restore_ops();

// A trash entry's deletion time read as local time (as the trash writes it) and as UTC.
bool deleted_within(const os::TrashEntry& entry, uint64_t from, uint64_t until);

RestoreOutcome restore_from_bin(const RestoreRequest& request,
                                const RestoreOps& ops = system_restore_ops());

// The command's work: the translated "hist.restored" message, or the failure text. The
// record is marked undone (under the history lock) when at least one item came back.
std::expected<std::string, std::string> history_restore(
    uint64_t id, const std::string& path = history_path(),
    const RestoreOps& ops = system_restore_ops());

}  // namespace kv::remove
