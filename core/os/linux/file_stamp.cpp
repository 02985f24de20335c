/*
 * Takes stamps of files by path, by name within an open folder, or while opening a file for
 * reading. The plain stamp functions describe a symbolic link itself. The opening ones refuse a
 * link as the last component and ask the open descriptor, so the stamp and the bytes read belong
 * to the same file.
 */
#include "core/os/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/os/linux/stat_stamp.h"

namespace kv::os {

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_SIZE |
                             STATX_BLOCKS | STATX_MTIME | STATX_CTIME;

}  // namespace

std::expected<FileStamp, OsError> stamp_of(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &sx) != 0)
    return std::unexpected(last_error());
  return stamp_from_statx(sx);
}

std::expected<StampedFile, OsError> open_stamped(const std::string& path, bool sequential) {
  auto f = open_read(path);
  if (!f) return std::unexpected(f.error());
  struct statx sx {};
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so a rename after the open
  // cannot pair one file's stamp with another's contents.
  if (::statx(f->fd(), "", AT_EMPTY_PATH, kWanted, &sx) != 0) return std::unexpected(last_error());
  if (sequential) (void)::posix_fadvise(f->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  StampedFile out{std::move(*f), stamp_from_statx(sx)};
  return out;
}

std::expected<FileStamp, OsError> stamp_at(const Dir& dir, const std::string& name) {
  struct statx sx {};
  if (::statx(dir.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &sx) != 0)
    return std::unexpected(last_error());
  return stamp_from_statx(sx);
}

std::expected<StampedFile, OsError> open_stamped_at(const Dir& dir, const std::string& name,
                                                    bool sequential) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; the S_ISREG check below then
  // turns it away.
  constexpr int base = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = retry_eintr([&] { return ::openat(dir.fd(), name.c_str(), base | O_NOATIME); });
  // Linux grants O_NOATIME only to the file's owner or a privileged process; anyone else reads
  // without it.
  if (fd < 0 && errno == EPERM)
    fd = retry_eintr([&] { return ::openat(dir.fd(), name.c_str(), base); });
  if (fd < 0) return std::unexpected(last_error());
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0) {
    // Saved first, because close may change errno.
    OsError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(sx.stx_mode)) {
    ::close(fd);
    return std::unexpected(os_error(S_ISDIR(sx.stx_mode) ? EISDIR : EINVAL));
  }
  if (sequential) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  StampedFile out{ReadFile(fd, sx.stx_size), stamp_from_statx(sx)};
  return out;
}

std::expected<FileStamp, OsError> entry_stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return stamp_from_stat(st);
}

}  // namespace kv::os
