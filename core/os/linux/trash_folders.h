// The Trash folders of the freedesktop rules, as the moves in, the listings and the counts of
// the Trash use them: the home trash, the per-user ones at a file system's top folder, which
// of them serve a drive, and the few looks at their entries that every part needs.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/fd.h"
#include "core/os/volumes.h"

namespace kv::os::trash {

// Everything inside a trash is opened without following a link.
inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A trash folder opened for use, with its two subfolders.
struct OpenTrash {
  std::string dir;
  std::string topdir;  // empty for the home trash, whose records hold absolute paths
  UniqueFd files;
  UniqueFd info;
};

std::string join(const std::string& dir, std::string_view name);
// Whether `path` lies strictly below `dir`, by their text alone.
bool lexically_under(const std::string& path, const std::string& dir);
// The entry `name` of an open folder, opened as `flags` say and retried when interrupted.
int open_at(int dirfd, const char* name, int flags, mode_t mode = 0);
// The names of an open folder's entries ("." and ".." left out); none when it cannot be read.
std::vector<std::string> names_in(int dirfd);
// Whether the entry exists, a link as itself; `st` receives its facts.
bool present_at(int dirfd, const std::string& name, struct stat* st = nullptr);

std::string home_trash_path();
// The mount id of an entry (statx's, the first field of the mount table), nothing mounted on
// demand.
std::optional<uint64_t> mnt_id_at(int dirfd, const char* name, int flags);
// The mount id of the nearest existing folder on the way to `path`.
std::optional<uint64_t> mnt_id_of_nearest(std::string path);
// The mount table's line of a mount id.
std::optional<MountEntry> mount_by_id(uint64_t id);
// Whether the mount itself was made read-only (its own options, not the file system's).
bool mount_read_only(const MountEntry& m);

// The home trash, made (0700) with `create`.
std::optional<OpenTrash> open_home_trash(bool create);
// The per-user trash folders of a file system's top folder: the shared sticky `.Trash/$uid`
// first, then `.Trash-$uid`; each must be a folder of this user and no link.
std::vector<OpenTrash> open_topdir_trashes(const std::string& topdir, bool create);
// The trash folders that serve the drive at `mount_point`: the home trash when it lies on that
// file system, and the drive's own per-user ones.
std::vector<OpenTrash> serving_trashes(const std::string& mount_point, bool create);
// Whether a drive without a usable trash could have one made.
bool trash_can_be_made(const std::string& mount_point);

}  // namespace kv::os::trash
