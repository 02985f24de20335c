// Putting the items of a trash delete back where they were, from its activity-history record.
// The trash entries are read directly: an item is matched by its exact original path, only
// copies deleted around the record's time count, and of several copies the latest comes back.
// The way back is reached from the record's scan root with no link followed, so an old folder
// that became a link meanwhile stops that item with its reason instead of leading it elsewhere.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/os/error.h"
#include "core/os/trash.h"

namespace kv::remove {

struct RestoreItem {
  std::string path;  // exact bytes, or the display text alone (display_only)
  bool display_only = false;
  size_t index = 0;  // its place among the record's items
};
struct RestoreRequest {
  uint64_t from = 0;   // the record's time minus two minutes (0 below that)
  uint64_t until = 0;  // the record's time plus ten minutes
  std::vector<RestoreItem> items;
  std::optional<std::string> root;  // the scan root the items were deleted from
};
// The items that went to the trash and have not come back yet.
RestoreRequest restore_request(const history::HistoryEntry& entry);

struct RestoreFailure {
  size_t index = 0;
  std::string reason;  // translated
};
// Each list holds the items' places in the record.
struct RestoreOutcome {
  std::vector<size_t> restored;
  std::vector<size_t> missing;
  std::vector<size_t> exists;  // something stood at the old place; left in the trash
  std::vector<RestoreFailure> failed;
};

// The trash steps, replaceable for tests.
struct RestoreOps {
  std::function<std::vector<os::TrashEntry>(const std::vector<std::string>& paths)> list;
  std::function<std::expected<void, os::TrashError>(const os::TrashEntry&,
                                                    const std::string& trusted_root)>
      restore;
};
RestoreOps system_restore_ops();
// The entries of the trash folders that serve the drives of these paths, each once; with
// `orphans`, records without their item too.
std::vector<os::TrashEntry> trash_entries_of(const std::vector<std::string>& paths,
                                             bool orphans = false);

// A trash entry's deletion time read as local time (as the trash writes it) and as UTC.
bool deleted_within(const os::TrashEntry& entry, uint64_t from, uint64_t until);

RestoreOutcome restore_from_bin(const RestoreRequest& request,
                                const RestoreOps& ops = system_restore_ops());

// The command's work: the translated "hist.restored" message, or the failure text. Items that
// came back are marked so in the record (under the history lock); the record is marked undone
// once every item that went to the trash is back, so what stayed can be tried again.
std::expected<std::string, std::string> history_restore(
    uint64_t id, const std::string& path = history::history_path(),
    const RestoreOps& ops = system_restore_ops());

}  // namespace kv::remove
