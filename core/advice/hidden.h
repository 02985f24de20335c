// Hidden space: why the space a volume reports as used differs from what a scan of its root
// found. The rows name the places that hold space no folder shows (snapshots, unreadable
// folders, the file system's own data, reserved blocks, files deleted but still open) and the
// system's own large items inside the scan (swap, the trash, doubly counted hard links).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

struct HiddenRow {
  std::string key;
  std::string title;
  std::string explain;
  std::optional<uint64_t> size;
  bool in_scan = false;
  std::string action;  // the system tool that deals with it, "" when none
  bool needs_admin = false;
  std::optional<NodeId> id;
  uint64_t count = 0;
};

struct HiddenSummary {
  std::string drive;
  uint64_t used = 0;
  uint64_t scanned = 0;
  int64_t gap = 0;
  uint64_t double_counted = 0;
  std::vector<HiddenRow> items;
  int64_t unexplained = 0;
};

// What the drive itself tells, gathered before the index is locked.
struct HiddenFacts {
  // The mount point that holds the scan root (Linux); the root must be that mount point.
  std::string mount_point;
  uint64_t used = 0;  // total minus the bytes available, reserved blocks included
  uint64_t recycle_bytes = 0;
  std::optional<uint64_t> fs_size;  // the file system's own data, when known
  uint64_t double_counted = 0;
  // Rows of volumes whose system keeps space apart (Linux): blocks reserved for the
  // administrator, the file system's own reserve pool, the folders' own blocks (a scan counts
  // files only) and deleted files still held open.
  std::optional<uint64_t> reserved;
  std::optional<uint64_t> fs_reserve;
  std::optional<uint64_t> folders;
  std::optional<uint64_t> deleted_open;
  bool deleted_open_partial = false;
  // Whether the process may read everything; and whether rights would tell the size of the
  // file system's own data (an NTFS volume's table; ext4 and XFS never tell it).
  bool elevated = false;
  bool fs_size_needs_rights = true;
  std::vector<std::string> swap_files;  // active swap files, absolute paths
  // Trash folders that serve the drive, where the system has no fixed bin folder (Linux).
  std::vector<std::string> trash_dirs;
};

// Gathers the drive's facts for a scan root, or none when the root is not a drive root. Calls
// the system (volume facts within 2 seconds, the trash, open files), so never under the index
// lock.
std::optional<HiddenFacts> gather_hidden_facts(const std::string& root);

// The exact paths of the folders the scan listed (live, neither links nor mount points), the
// root included: their own blocks are what the "folders" row sums. The caller holds the index
// lock; the files are read after it is released.
std::vector<std::string> listed_folder_paths(const Tree& tree);
// The folders' own allocated bytes, read now; folders gone meanwhile count nothing.
uint64_t folders_own_bytes(const std::vector<std::string>& paths);

// The ids in [first, end) of live nodes that carry the denied flag, without `leave_out`.
std::vector<NodeId> denied_folder_ids(const Tree& tree, NodeId first, NodeId end,
                                      std::optional<NodeId> leave_out);

// The breakdown, or none when the root node does not name a drive root (Windows: "C:" or
// "C:\"; Linux: the mount point of the facts). The caller holds the index lock.
std::optional<HiddenSummary> hidden_space_rows(const Tree& tree, const HiddenFacts& facts,
                                               const PathStyle& style = kNativeStyle);

// The last estimate of doubly counted bytes, kept with the index state it belongs to (the
// index generation and the tree's change counter).
struct DoubleCountedKey {
  uint64_t index_generation = 0;
  uint64_t tree_generation = 0;
  bool operator==(const DoubleCountedKey&) const = default;
};
std::optional<uint64_t> double_counted_cached(const DoubleCountedKey& key);
void double_counted_store(const DoubleCountedKey& key, uint64_t bytes);
// The same for the folders' own bytes, which take a look at every folder.
std::optional<uint64_t> folder_bytes_cached(const DoubleCountedKey& key);
void folder_bytes_store(const DoubleCountedKey& key, uint64_t bytes);

}  // namespace kv
