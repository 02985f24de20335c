// The system steps of moving a folder to another volume: listing it without following links,
// copying each file with everything a backup tool compares (content with its holes, owner,
// mode, times, extended attributes and ACLs), putting the copy on disk before anything is set
// aside, and switching names without ever replacing what lies at the new name.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/os/error.h"
#include "core/os/export_io.h"  // make_dirs
#include "core/os/file_stamp.h"

namespace kv::os {

// Links are copied as links; special files and other file systems mounted inside are never
// opened or entered.
enum class TreeKind : uint8_t { File, Dir, Link, Special, Mount };

struct TreeItem {
  std::string rel;  // below the listed folder, "/"-separated
  TreeKind kind = TreeKind::File;
  FileStamp stamp;
};

struct TreeFault {
  bool open = true;  // the folder could not be opened (else one of its entries failed)
  std::string path;
  OsError error;
};

// Every entry below `root` (not the root itself), a folder always before what it holds;
// folders are taken last-in first-out, entries in the system's order.
std::expected<std::vector<TreeItem>, TreeFault> list_tree(const std::string& root);

// Facts of a path without following a final link.
std::expected<FileStamp, OsError> entry_stamp(const std::string& path);
bool is_link(const std::string& path);
// Whether the path names a folder, links followed.
bool is_folder(const std::string& path);
bool exists(const std::string& path, bool follow_links);

// Copies one regular file to a new name (refused when something lies there): the data with
// its holes kept, then the extended attributes and ACLs, the owner when `owner` (before the
// mode, which the kernel would otherwise strip of its set-id bits), the mode, and the times
// last. The caller puts the copy on disk (sync_file_system) before it relies on it.
std::expected<void, OsError> copy_file_exact(const std::string& src, const std::string& dst,
                                             bool owner);
// A symbolic link at `dst` with the text of the one at `src` (never followed), its extended
// attributes, its owner when `owner`, and its times.
std::expected<void, OsError> copy_link_exact(const std::string& src, const std::string& dst,
                                             bool owner);

// Whether two regular files hold the same bytes, reading only what they hold: the data ranges of
// each side are read and compared, and a range that is a hole on one side must be a hole or
// zeros on the other. `b_from_disk` drops the cached pages of `b` first, so its bytes come from
// the disk rather than from memory. The counts say how much was read of each.
struct ContentCheck {
  bool same = false;
  uint64_t read_a = 0, read_b = 0;
};
std::expected<ContentCheck, OsError> compare_content(const std::string& a, const std::string& b,
                                                     bool b_from_disk);

// A new folder at `dst`, private until its own facts are copied after its contents.
std::expected<void, OsError> make_private_dir(const std::string& dst);
// The folder's attributes, owner, mode and times, taken from `src` (after its contents).
std::expected<void, OsError> copy_dir_facts(const std::string& src, const std::string& dst,
                                            bool owner);

// Puts everything written to the file system of `path` on disk.
std::expected<void, OsError> sync_file_system(const std::string& path);
// Flushes one folder's entries (or a file) to disk.
std::expected<void, OsError> flush_path(const std::string& path);

// Renames without replacing: fails with "exists" when something lies at `to`.
std::expected<void, OsError> rename_noreplace(const std::string& from, const std::string& to);
// A symbolic link at `link` naming `target` as given.
std::expected<void, OsError> make_link(const std::string& link, const std::string& target);
// Removes the link at the path; anything that is not a link is refused and left alone.
std::expected<void, OsError> remove_link(const std::string& path);
std::expected<void, OsError> remove_file(const std::string& path);
std::expected<void, OsError> remove_empty_dir(const std::string& path);
// Lets the owner enter and change a folder it owns that lacks those rights.
void grant_owner_access(const std::string& dir);
// Removes a whole tree without following links or entering other file systems; answers the
// first error, having removed what it could.
std::expected<void, OsError> remove_tree(const std::string& path);

// Free bytes for this user on the file system of an existing path, links followed.
std::optional<uint64_t> free_bytes(const std::string& path);
// Entries of a folder (links followed for the folder itself); -1 when it cannot be listed.
int64_t count_entries(const std::string& path);
// Whether this user may create entries in an existing folder.
bool can_write_into(const std::string& dir);
// Whether two existing paths lie on one volume: the same mount source and file-system type,
// so two mounts of one file system (btrfs subvolumes) count as one.
bool same_volume(const std::string& a, const std::string& b);
bool running_as_root();

// Tests only: asked before a system call ("copy", "read", "write", "xattr", "rename",
// "symlink", "unlink", "list", and "compare" before each file compared) with the path; a non-zero
// answer is the error to fake instead.
using MoveFault = std::function<int(const char* call, const std::string& path)>;
void set_move_fault(MoveFault fault);

}  // namespace kv::os
