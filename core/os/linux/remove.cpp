#include "core/os/remove.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "core/os/fs.h"

namespace kv::os {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Entry {
  bool ok = false;
  int error = 0;
  bool dir = false;
  bool mount_root = false;
  uint64_t dev = 0, ino = 0, nlink = 1, size = 0;
};

struct Run {
  const RemoveHooks& hooks;
  const std::string& base;
  RemoveResult r;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>>
      groups;  // id -> (links, count)
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> group_size;

  int fake(std::string_view call, const std::string& rel) const {
    return hooks.inject ? hooks.inject(call, rel) : 0;
  }
  bool stopping() const { return hooks.stop && hooks.stop->load(std::memory_order_relaxed); }

  Entry stat_at(int dirfd, const char* name, const std::string& rel) const {
    Entry e;
    if (int f = fake("stat", rel)) {
      e.error = f;
      return e;
    }
    struct statx sx {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO | STATX_NLINK | STATX_SIZE, &sx) != 0) {
      e.error = errno;
      return e;
    }
    e.ok = true;
    e.dir = (sx.stx_mode & S_IFMT) == S_IFDIR;
    e.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                   (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    e.ino = sx.stx_ino;
    e.nlink = sx.stx_nlink;
    e.size =
        (sx.stx_mode & S_IFMT) == S_IFREG || (sx.stx_mode & S_IFMT) == S_IFLNK ? sx.stx_size : 0;
    return e;
  }

  void left(const std::string& rel, uint64_t size, int error) {
    ++r.files_left;
    r.bytes_left += size;
    if (!r.first_left) {
      r.first_left = base + "/" + rel;
      r.first_left_error = error;
    }
  }

  // A file, a link or a special file: its one name goes.
  void remove_name(int dirfd, const char* name, const std::string& rel, const Entry& e) {
    int err = fake("unlink", rel);
    if (!err && ::unlinkat(dirfd, name, 0) != 0) err = errno;
    if (err) {
      left(rel, e.size, err);
      return;
    }
    ++r.files_deleted;
    r.bytes_deleted += e.size;
    if (e.nlink >= 2) {
      auto key = std::make_pair(e.dev, e.ino);
      auto [it, fresh] = groups.try_emplace(key, e.nlink, 0);
      ++it->second.second;
      if (fresh) group_size[key] = e.size;
    } else {
      r.bytes_freed += e.size;
    }
    if (hooks.on_file_deleted) hooks.on_file_deleted(e.size);
  }

  // A real folder on the parent's file system: its contents, then itself.
  void remove_dir(int parentfd, const char* name, const std::string& rel, const Entry& e) {
    if (stopping()) {
      r.stopped = true;
      return;
    }
    Fd fd(::openat(parentfd, name, kDirFlags));
    if (fd.fd < 0) return;
    struct stat st {};
    // Swapped for another folder since it was looked at: not the folder that was listed.
    if (::fstat(fd.fd, &st) != 0 || st.st_dev != e.dev || st.st_ino != e.ino) return;
    std::vector<std::string> names;
    Dir d(::dup(fd.fd), e.dev);
    (void)list_dir(d, [&](const DirEntry& de) { names.emplace_back(de.name); });
    if (hooks.on_listing) hooks.on_listing(names.size());
    if (hooks.after_listing) hooks.after_listing(rel);
    for (auto& n : names) {
      std::string child = rel.empty() ? n : rel + "/" + n;
      Entry c = stat_at(fd.fd, n.c_str(), child);
      if (!c.ok) {
        if (c.error != ENOENT) left(child, 0, c.error);
        continue;
      }
      if (c.dir) {
        // Another file system mounted here stays, and so do the folders that lead to it.
        if (c.mount_root || c.dev != e.dev) continue;
        remove_dir(fd.fd, n.c_str(), child, c);
        continue;
      }
      if (stopping()) {
        r.stopped = true;
        left(child, c.size, 0);
        continue;
      }
      remove_name(fd.fd, n.c_str(), child, c);
    }
    if (!fake("rmdir", rel)) ::unlinkat(parentfd, name, AT_REMOVEDIR);
  }
};

int open_beneath(int basefd, const std::string& rel) {
  struct open_how how {};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, basefd, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

}  // namespace

RemoveResult remove_permanently(const std::string& base, const std::string& rel,
                                const RemoveHooks& hooks) {
  Run run{hooks, base, {}, {}, {}};
  RemoveResult& r = run.r;
  auto fail = [&](int error) {
    r.reached = false;
    r.first_left = base + "/" + rel;
    r.first_left_error = error;
    return r;
  };
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return fail(EINVAL);
  Fd basefd(::open(base.c_str(), kDirFlags));
  if (basefd.fd < 0) return fail(errno);
  auto slash = rel.find_last_of('/');
  std::string parent_rel = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (leaf == "." || leaf == "..") return fail(EINVAL);
  Fd parent(open_beneath(basefd.fd, parent_rel));
  if (parent.fd < 0) return fail(errno);
  struct stat pst {};
  if (::fstat(parent.fd, &pst) != 0) return fail(errno);

  Entry e = run.stat_at(parent.fd, leaf.c_str(), rel);
  if (!e.ok) {
    r.gone = e.error == ENOENT || e.error == ENOTDIR;
    if (!r.gone) run.left(rel, 0, e.error);
    return r;
  }
  if (e.dir) {
    if (e.mount_root || e.dev != pst.st_dev) {
      run.left(rel, 0, EXDEV);
      return r;
    }
    run.remove_dir(parent.fd, leaf.c_str(), rel, e);
  } else {
    run.remove_name(parent.fd, leaf.c_str(), rel, e);
  }
  for (auto& [key, g] : run.groups)
    if (g.second >= g.first) r.bytes_freed += run.group_size[key];
  // Gone only when the entry is reported missing; any other failure to look says nothing.
  Entry after = run.stat_at(parent.fd, leaf.c_str(), rel);
  r.gone = !after.ok && (after.error == ENOENT || after.error == ENOTDIR);
  if (!r.gone && !r.first_left) {
    r.first_left = base + "/" + rel;
    r.first_left_error = after.ok ? 0 : after.error;
  }
  return r;
}

}  // namespace kv::os
