// The user's trash: moving an item into it, its facts per drive, emptying and restoring.
// On Linux this is the freedesktop Trash (a home trash and one per mounted file system); a
// Windows build puts the Recycle Bin behind the same calls. An item only ever moves into the
// trash by a rename on its own file system: it is never copied, and never deleted instead.
// Paths are the exact bytes of the file system.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"
#include "core/os/fs.h"

namespace kv::os {

struct TrashError {
  // NoTrash: the item's file system has no trash this user may use and none can be made.
  enum class Kind : uint8_t { NoTrash, Os } kind = Kind::Os;
  OsError os;
  // A restore that stopped on its way back: the folder that was not a folder it could use
  // (a link, a file, another file system), absolute. Empty when the failing step was the move.
  std::string at;
};

// One item in a trash.
struct TrashEntry {
  std::string trash_dir;      // the trash folder that holds `files/` and `info/`
  std::string name;           // the name in `files/` (its info file adds ".trashinfo")
  std::string original_path;  // where the item was, absolute, exact bytes
  int64_t deleted_at = 0;     // Unix seconds, 0 when the info gives no readable date
  bool present = true;        // false: a record whose item is not in `files/` (an orphan)
};

// Tests only: asked before the record is written ("write") and before the move ("rename"); a
// non-zero answer is the error to fake instead.
using TrashFault = std::function<int(const char* call)>;

// Moves `name` inside `parent` (reached by the caller without following links) into the trash
// of its file system. `path` is the item's absolute path, written into the trash record so
// that a restore can put it back. The record is claimed first and made durable (the file and
// its folder synced) before the move, and taken back when the move fails.
std::expected<TrashEntry, TrashError> trash_put_at(const Dir& parent, const std::string& name,
                                                   const std::string& path,
                                                   const TrashFault& fault = {});
// Several moves in a row, as one batch: each trash folder is looked up and opened once.
class TrashBatch {
 public:
  TrashBatch();
  ~TrashBatch();
  TrashBatch(const TrashBatch&) = delete;
  TrashBatch& operator=(const TrashBatch&) = delete;
  // `folder_bytes`: the size of a folder item as the caller already knows it, so that the
  // trash's facts need not walk the folder to count it.
  std::expected<TrashEntry, TrashError> put_at(const Dir& parent, const std::string& name,
                                               const std::string& path,
                                               const TrashFault& fault = {},
                                               std::optional<uint64_t> folder_bytes = {});
  // The same for several items: every record is written and synced before the first move, so
  // the syncs share one commit of the file system. A kill between leaves records without their
  // items, which the next start's look at an interrupted run takes back.
  struct TrashItem {
    const Dir* parent = nullptr;
    std::string name;
    std::string path;
    std::optional<uint64_t> folder_bytes;
  };
  std::vector<std::expected<TrashEntry, TrashError>> put_many(const std::vector<TrashItem>& items,
                                                              const TrashFault& fault = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same for an absolute path: its folder is opened without following a final link.
std::expected<TrashEntry, TrashError> trash_put(const std::string& path);

struct TrashFacts {
  uint64_t items = 0;     // entries whose item is still present
  uint64_t bytes = 0;     // their total size (folders counted without leaving their volume)
  bool disabled = false;  // no usable trash serves this drive and none can be made
  bool current = true;    // false: a count of a trash folder is missing or out of date
};
// Facts of the trash folders that serve the drive at `mount_point` (letter form, "/home").
// They are kept per trash folder and counted again only when its `files/` or `info/` changed
// (their modification times), and then only for the entries that are new. A folder that
// another caller is counting is waited for, not counted twice.
TrashFacts trash_facts(const std::string& mount_point);
// The same without counting: the figures of each trash folder's last count (0 for one never
// counted), `current` false when any of them is missing or out of date. Looks only at the
// folders themselves, never at their entries.
TrashFacts trash_facts_known(const std::string& mount_point);

// Every entry of the trash folders serving the drive, in no particular order; with
// `orphans`, records whose item is not in `files/` too (present false).
std::vector<TrashEntry> trash_list(const std::string& mount_point, bool orphans = false);
// Removes the record of an orphan entry, if its item is still not in `files/`.
std::expected<void, OsError> trash_drop_orphan(const TrashEntry& entry);

// Removes every item of the trash folders serving the drive, then their records. An empty or
// missing trash is a success; an item that cannot be removed keeps its record and fails the
// call (the others are still removed).
std::expected<void, OsError> trash_empty(const std::string& mount_point);

// Puts an entry back where it was. The way back is reached from `trusted_root` (a folder at or
// above the old place, opened as named) with no link followed and no other file system
// entered below it, so a folder that became a link meanwhile is refused, not followed (the
// error's `at` names it). Missing folders on the way are made. Something already at the old
// place is never replaced: the call fails with EEXIST.
std::expected<void, TrashError> trash_restore(const TrashEntry& entry,
                                              const std::string& trusted_root);

// The text of a `Path=` value: every byte outside the unreserved set and "/" as %XX.
std::string trash_path_encode(std::string_view bytes);
// The bytes of a `Path=` value; none when an escape is malformed.
std::expected<std::string, OsError> trash_path_decode(std::string_view text);

}  // namespace kv::os
