/*
 * Opens and lists folders, reads files, answers questions about paths and replaces files
 * atomically. open_dir and open_dir_at make a Dir holding a descriptor and a device number;
 * list_dir stats entries through the first and spots mount points with the second. open_read makes
 * the ReadFile that read_file drains, and read_pieces feeds such a file to a callback. Errors are
 * taken from errno, so they are saved before any cleanup call that could change it. list_dir and
 * read_pieces each reuse one buffer per thread, which limits what their callbacks may do.
 */
#include "core/os/fs.h"

#include "core/os/entries.h"
#include "core/os/linux/dirents.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kv::os {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kEntryMask =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_INO | STATX_NLINK;

uint64_t dev_of(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

int retry_open(const char* path, int flags) {
  return retry_eintr([&] { return ::open(path, flags); });
}

int retry_openat(int dirfd, const char* name, int flags) {
  return retry_eintr([&] { return ::openat(dirfd, name, flags); });
}

std::expected<uint64_t, OsError> fd_dev(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) != 0) return std::unexpected(last_error());
  return dev_of(sx);
}

// Walks a path too long for one system call from "/" one component at a time, each opened
// relative to the previous one.
int open_long_path(const std::string& path, int final_flags) {
  int cur = retry_open("/", kDirFlags);
  if (cur < 0) return -1;
  size_t pos = 0;
  std::string comp;
  for (;;) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    // Reached only when the path holds nothing but slashes, or nothing at all: the root itself is
    // the answer.
    if (pos >= path.size()) return cur;
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    comp.assign(path, pos, end - pos);
    pos = end;
    // Trailing slashes do not make another component. In "/a//b/", after "a" the search from index
    // 2 finds "b" at 4, so "a" is not last; after "b" it finds nothing, so "b" gets final_flags.
    bool last = pos >= path.size() || path.find_first_not_of('/', pos) == std::string::npos;
    int next = retry_openat(cur, comp.c_str(), last ? final_flags : kDirFlags);
    // Closing the parent may overwrite errno, which callers read after a -1.
    int err = errno;
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
    if (last) return cur;
  }
}

}  // namespace

std::expected<Dir, OsError> open_dir(const std::string& path) {
  int fd = path.size() < PATH_MAX ? retry_open(path.c_str(), kDirFlags) : -1;
  // The length test comes first because errno means nothing when the direct open was skipped.
  // ENAMETOOLONG can also come back for a path below PATH_MAX.
  if (fd < 0 && (path.size() >= PATH_MAX || errno == ENAMETOOLONG))
    fd = open_long_path(path, kDirFlags);
  if (fd < 0) return std::unexpected(last_error());
  auto dev = fd_dev(fd);
  if (!dev) {
    ::close(fd);
    return std::unexpected(dev.error());
  }
  return Dir(fd, *dev);
}

// A nonzero dev is taken on trust and saves a statx per folder; 0 means unknown and has the device
// looked up. list_dir compares entries with this number, so a wrong one would mark ordinary
// subfolders as mount points.
std::expected<Dir, OsError> open_dir_at(const Dir& parent, const char* name, uint64_t dev) {
  int fd = retry_openat(parent.fd(), name, kDirFlags);
  if (fd < 0) return std::unexpected(last_error());
  if (dev == 0) {
    auto d = fd_dev(fd);
    if (!d) {
      ::close(fd);
      return std::unexpected(d.error());
    }
    dev = *d;
  }
  return Dir(fd, dev);
}

// Calls fn for each entry but "." and "..", in the order the kernel gives them. Reading moves the
// descriptor's own position, so a second listing of the same Dir starts where the first ended. fn
// must not call list_dir on the same thread: the nested call would overwrite the records still
// being walked here.
std::expected<void, OsError> list_dir(const Dir& dir, const EntryFn& fn) {
  // One buffer per thread for the thread's life: a walk lists folders by the hundred thousand.
  constexpr size_t kBuf = 128 * 1024;
  // Allocated as 64-bit words so that the records, which the kernel pads to 8 bytes, are aligned.
  thread_local std::unique_ptr<uint64_t[]> storage(new uint64_t[kBuf / 8]);
  char* buf = reinterpret_cast<char*>(storage.get());
  const int fd = dir.fd();
  DirEntry e;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      // Advanced before any continue below, so a skipped entry cannot be visited again.
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      // Left unset: a successful call writes the whole record, and it is read only then.
      struct statx sx;
      if (::statx(fd, nm, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryMask, &sx) != 0) {
        // The entry went away between the listing and the stat: it is no longer there.
        if (errno == ENOENT) continue;
        return std::unexpected(last_error());
      }
      // Reset for each entry, since the branches below set only the fields that apply and a
      // previous size or reparse value would stay.
      e = DirEntry{};
      e.name = std::string_view(nm);
      e.hidden = nm[0] == '.';
      e.dev = dev_of(sx);
      e.ino = sx.stx_ino;
      e.nlink = sx.stx_nlink;
      e.mtime = sx.stx_mtime.tv_sec;
      const mode_t type = sx.stx_mode & S_IFMT;
      if (type == S_IFDIR) {
        e.folder = true;
        // The kernel sets a bit in stx_attributes_mask only if it supports that attribute. Where
        // it does not, the device comparison below still finds mounts of another device; the
        // attribute also finds a bind mount of the same one.
        bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                          (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        if (mount_root || e.dev != dir.dev()) e.reparse = Reparse::MountPoint;
      } else if (type == S_IFLNK) {
        struct stat target {};
        // Flags of 0 follow the link. A dangling link fails here and is therefore reported as a
        // FileLink.
        bool to_dir = ::fstatat(fd, nm, &target, 0) == 0 && S_ISDIR(target.st_mode);
        e.folder = to_dir;
        e.reparse = to_dir ? Reparse::DirLink : Reparse::FileLink;
        if (!to_dir) {
          e.size = sx.stx_size;
          // stx_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks
          // are 4096 bytes.
          e.alloc = sx.stx_blocks * 512;
        }
      } else if (type == S_IFREG) {
        e.size = sx.stx_size;
        e.alloc = sx.stx_blocks * 512;
      } else {
        // Sockets, FIFOs and device nodes keep size and alloc as DirEntry sets them by default.
        e.reparse = Reparse::Special;
      }
      fn(e);
    }
  }
}

std::expected<PathInfo, OsError> path_info(const std::string& path) {
  // A path past the system's limit is asked of its parent folder, reached component by
  // component, as open_dir reaches it.
  int dir = AT_FDCWD;
  std::string name = path;
  const size_t slash = path.find_last_of('/');
  if (path.size() >= PATH_MAX && slash != std::string::npos && slash + 1 < path.size()) {
    // For a name directly under the root the parent is "/", not the empty string that cutting at
    // slash 0 would give.
    dir = open_long_path(path.substr(0, slash == 0 ? 1 : slash), kDirFlags);
    if (dir < 0) return std::unexpected(last_error());
    name = path.substr(slash + 1);
  }
  struct statx sx {};
  auto stat = [&](int flags) {
    return ::statx(dir, name.c_str(), flags | AT_NO_AUTOMOUNT,
                   STATX_TYPE | STATX_MTIME | STATX_SIZE, &sx) == 0;
  };
  std::expected<PathInfo, OsError> out = PathInfo{};
  if (!stat(AT_SYMLINK_NOFOLLOW)) {
    out = std::unexpected(last_error());
  } else {
    out->is_link = (sx.stx_mode & S_IFMT) == S_IFLNK;
    // The second call overwrites sx, so for a link the type, time and size below are the target's
    // while is_link stays true. A link whose target cannot be reached makes the whole call fail.
    if (out->is_link && !stat(0)) out = std::unexpected(last_error());
  }
  if (out) {
    out->is_dir = (sx.stx_mode & S_IFMT) == S_IFDIR;
    out->mtime = sx.stx_mtime.tv_sec;
    out->size = sx.stx_size;
  }
  if (dir != AT_FDCWD) ::close(dir);
  return out;
}

std::expected<LinkStat, OsError> link_stat(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_NLINK, &sx) != 0)
    return std::unexpected(last_error());
  return LinkStat{dev_of(sx), sx.stx_ino, sx.stx_nlink, S_ISREG(sx.stx_mode)};
}

// Loops because pread may return less than asked. A result below len means the end of the file was
// reached, and 0 for a nonzero len means offset is at or past it. The descriptor's position is
// neither used nor moved.
std::expected<size_t, OsError> ReadFile::read_at(uint64_t offset, void* buf, size_t len) const {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < len) {
    ssize_t n = ::pread(fd_.get(), p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void ReadFile::drop_cache() const {
  // Offset 0 with length 0 covers the whole file. This is only advice, so the result is not
  // checked.
  if (fd_.valid()) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
}

std::expected<ReadFile, OsError> open_read(const std::string& path) {
  // O_NONBLOCK matters before the type is known: opening a FIFO without a writer would otherwise
  // hang until one appears.
  constexpr int base = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = retry_open(path.c_str(), base | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = retry_open(path.c_str(), base);
  // errno here may come from either open above, so the long walk serves both.
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_long_path(path, base);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  return ReadFile(fd, static_cast<uint64_t>(st.st_size));
}

std::expected<std::vector<NamedEntry>, OsError> list_names(const std::string& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(dir.error());
  std::vector<NamedEntry> out;
  auto r = list_dir(*dir, [&](const DirEntry& e) {
    // The name is copied, as the listing buffer is refilled while the loop goes on. Links, folders
    // and special files all get false for the second field.
    out.push_back(NamedEntry{std::string(e.name), !e.folder && e.reparse == Reparse::None, e.size});
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The view given to feed is valid only until feed returns. Returning false stops the reading, with
// the refused piece still counted in bytes.
std::expected<PiecesRead, OsError> read_pieces(const ReadFile& file,
                                               const std::function<bool(std::string_view)>& feed) {
  // One buffer per thread, kept: a fresh megabyte per file cost a zeroed mapping and its removal
  // across every thread of the process, as much system time as the reading itself.
  constexpr size_t kPiece = size_t{1} << 20;
  thread_local const std::unique_ptr<char[]> buf(new char[kPiece]);
  PiecesRead out;
  for (;;) {
    // The byte count doubles as the next offset. A file of 2.5 MiB gives pieces of 1048576,
    // 1048576 and 524288 bytes, then a read of 0 ends the loop.
    auto n = file.read_at(out.bytes, buf.get(), kPiece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.bytes += *n;
    if (!feed(std::string_view(buf.get(), *n))) {
      out.stopped = true;
      return out;
    }
  }
}

std::expected<std::string, OsError> read_file(const std::string& path) {
  auto f = open_read(path);
  if (!f) return std::unexpected(f.error());
  std::string data(f->size(), '\0');
  auto got = f->read_at(0, data.data(), data.size());
  if (!got) return std::unexpected(got.error());
  // The file may have shrunk since it was opened; the unread tail of zero bytes is cut off.
  data.resize(*got);
  // A file that grew since it was opened (a log, a file being written) is read to its end.
  for (;;) {
    char more[65536];
    auto n = f->read_at(data.size(), more, sizeof more);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(more, *n);
  }
  return data;
}

namespace {

// Keeps temporary names apart between threads; the process id in the name does so between
// processes.
std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

std::expected<void, OsError> atomic_write(const std::string& path, std::string_view bytes) {
  return atomic_write(path, std::vector<std::string_view>{bytes});
}

// Readers of path see either the old contents or the new, never a part, because the bytes go to a
// temporary file in the same folder and rename swaps it in. The result is a new file: it does not
// inherit the old one's mode, and a link at path is itself replaced.
std::expected<void, OsError> atomic_write(const std::string& path,
                                          const std::vector<std::string_view>& pieces) {
  std::string tmp;
  UniqueFd fd;
  // A leftover of a crashed run may hold a name; take the next one.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = path + "." + std::to_string(::getpid()) + "." +
          std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    fd.reset(retry_eintr([&] {
      return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    }));
    if (!fd.valid() && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!fd.valid()) return std::unexpected(os_error(EEXIST));
  // Takes the error by value, so errno is read before the close and unlink here can change it.
  auto fail = [&](int err) -> std::expected<void, OsError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  for (std::string_view bytes : pieces)
    if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error().code);
  // The data must reach the disk before the rename, or a crash could leave path naming a file
  // without its contents.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto c = fd.close(); !c) return fail(c.error().code);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Syncing the folder makes the rename itself durable. Its failure is not reported, since the new
  // contents are already in place.
  int dfd = retry_open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Raises the soft limit to the hard one, which needs no privilege. If that fails the old limit
// simply stays.
void raise_open_file_limit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace kv::os
