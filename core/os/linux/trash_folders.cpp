/*
 * Finds and opens the trash folders that serve a mount point, and holds the small
 * descriptor-relative helpers the listings, counts and moves share. serving_trashes compares mount
 * ids to decide whether the home trash belongs to the drive, then adds the per-user folders
 * open_topdir_trashes finds at its top. A trash is handed out only once both `files/` and `info/`
 * have opened, so callers may use either descriptor unchecked. With `create`, missing folders are
 * made on the way.
 */
#include "core/os/linux/trash_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/os/fs.h"
#include "core/os/paths.h"

namespace kv::os::trash {

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool lexically_under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  // The size test demands at least one character after the slash, and the slash test stops a
  // shared prefix from matching: for "/a/b", "/a/b/c" passes while "/a/b/" and "/a/bcd" do not.
  // `dir` must come without a trailing slash, and ".." is not resolved.
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

int open_at(int dirfd, const char* name, int flags, mode_t mode) {
  return retry_eintr([&] { return ::openat(dirfd, name, flags, mode); });
}

std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> out;
  // Opening "." afresh gives a read position of its own, so the caller's descriptor can be listed
  // again from the start.
  UniqueFd dup(open_at(dirfd, ".", kDirFlags));
  if (!dup.valid()) return out;
  Dir d(dup.release(), 0);
  (void)list_dir(d, [&](const DirEntry& e) { out.emplace_back(e.name); });
  return out;
}

bool present_at(int dirfd, const std::string& name, struct stat* st) {
  struct stat tmp {};
  return ::fstatat(dirfd, name.c_str(), st ? st : &tmp, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string home_trash_path() { return data_base() + "/Trash"; }

std::optional<uint64_t> mnt_id_at(int dirfd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  // statx can succeed without filling in the mount id; only the returned mask tells.
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return sx.stx_mnt_id;
}

// The home trash need not exist yet to know which file system it would be on.
std::optional<uint64_t> mnt_id_of_nearest(std::string path) {
  // Climbs one folder per turn while the path is missing: "/a/b", then "/a", then "/". `path` must
  // be absolute, since each cut needs a slash.
  for (;;) {
    if (auto id = mnt_id_at(AT_FDCWD, path.c_str(), 0)) return id;
    if (errno != ENOENT || path.size() <= 1) return std::nullopt;
    auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::optional<MountEntry> mount_by_id(uint64_t id) {
  for (auto& m : read_mounts())
    if (m.id == id) return std::move(m);
  return std::nullopt;
}

namespace {

// The kernel writes "ro" or "rw" first in both option fields of the mount table.
bool ro_first(std::string_view options) { return options == "ro" || options.starts_with("ro,"); }

}  // namespace

bool mount_read_only(const MountEntry& m) { return ro_first(m.mount_options); }

namespace {

// Opens (and with `create`, makes) `files/` and `info/` inside an opened trash folder.
bool open_subdirs(int trash_fd, OpenTrash& t, bool create) {
  for (auto [name, slot] : {std::pair{"files", &t.files}, std::pair{"info", &t.info}}) {
    // EEXIST also covers a file or link of that name; the open below turns those down.
    if (create && ::mkdirat(trash_fd, name, 0700) != 0 && errno != EEXIST) return false;
    UniqueFd fd(open_at(trash_fd, name, kDirFlags));
    if (!fd.valid()) return false;
    *slot = std::move(fd);
  }
  return true;
}

// The rules for a per-user trash inside a shared place.
bool owned_dir(int fd) {
  struct stat st {};
  // Judged on the opened descriptor, so the folder checked is the very one used afterwards.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::optional<OpenTrash> open_home_trash(bool create) {
  std::string dir = home_trash_path();
  if (create && create_directories(dir).has_value()) ::chmod(dir.c_str(), 0700);
  auto d = open_dir(dir);
  if (!d) return std::nullopt;
  OpenTrash t;
  t.dir = dir;
  if (!open_subdirs(d->fd(), t, create)) return std::nullopt;
  return t;
}

// Up to two folders come back, and their order matters: trash_for files new items into the first
// usable one.
std::vector<OpenTrash> open_topdir_trashes(const std::string& topdir, bool create) {
  std::vector<OpenTrash> out;
  auto top = open_dir(topdir);
  if (!top) return out;
  const std::string uid = std::to_string(::geteuid());
  UniqueFd shared(open_at(top->fd(), ".Trash", kDirFlags));
  struct stat st {};
  // Without the sticky bit, users who can write to the shared folder could rename or remove each
  // other's entries, so it is then passed over.
  if (shared.valid() && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
    if (create) ::mkdirat(shared.get(), uid.c_str(), 0700);
    UniqueFd mine(open_at(shared.get(), uid.c_str(), kDirFlags));
    OpenTrash t;
    if (mine.valid() && owned_dir(mine.get()) && open_subdirs(mine.get(), t, create)) {
      t.dir = join(topdir, ".Trash/" + uid);
      t.topdir = topdir;
      out.push_back(std::move(t));
    }
  }
  const std::string own = ".Trash-" + uid;
  if (create) ::mkdirat(top->fd(), own.c_str(), 0700);
  UniqueFd mine(open_at(top->fd(), own.c_str(), kDirFlags));
  OpenTrash t;
  if (mine.valid() && owned_dir(mine.get()) && open_subdirs(mine.get(), t, create)) {
    t.dir = join(topdir, own);
    t.topdir = topdir;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<OpenTrash> serving_trashes(const std::string& mount_point, bool create) {
  std::vector<OpenTrash> out;
  auto mp_id = mnt_id_at(AT_FDCWD, mount_point.c_str(), 0);
  if (!mp_id) return out;
  // Mount ids are compared, not devices, because a rename between two mounts fails even on one
  // file system. An unknown home id never equals the engaged `mp_id`.
  if (mnt_id_of_nearest(home_trash_path()) == mp_id)
    if (auto h = open_home_trash(create)) out.push_back(std::move(*h));
  for (auto& t : open_topdir_trashes(mount_point, create)) {
    bool dup = false;
    for (auto& o : out) dup = dup || o.dir == t.dir;
    if (!dup) out.push_back(std::move(t));
  }
  return out;
}

// It could when the home trash shares the drive's file system, or the drive is writable and its
// per-user name is not taken by something else.
bool trash_can_be_made(const std::string& mount_point) {
  auto mp_id = mnt_id_at(AT_FDCWD, mount_point.c_str(), 0);
  if (!mp_id) return false;
  if (mnt_id_of_nearest(home_trash_path()) == mp_id) return true;
  auto m = mount_by_id(*mp_id);
  // A file system made read-only under a mount that is not is read-only too.
  if (!m || ro_first(m->mount_options) || ro_first(m->super_options)) return false;
  struct stat st {};
  std::string own = join(mount_point, ".Trash-" + std::to_string(::geteuid()));
  // Only ENOENT proves the name free; a dangling link there still counts as taken.
  return ::access(mount_point.c_str(), W_OK) == 0 && ::lstat(own.c_str(), &st) != 0 &&
         errno == ENOENT;
}

}  // namespace kv::os::trash
