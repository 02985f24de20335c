/*
 * Replaces a file's content in one step: the bytes go to a new file beside the target, are synced
 * and closed, and only then renamed over it, so a reader finds either the old content or the new.
 * On failure the target keeps its old content.
 */
#include "core/frame/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kv {
namespace {

std::atomic<uint64_t> g_counter{0};

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, os::OsError> atomic_write(const std::string& path, std::string_view bytes) {
  std::string tmp;
  int fd = -1;
  // A leftover of a crashed run may hold a name; take the next one.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(g_counter.fetch_add(1)) +
          ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os::last_error());
  }
  if (fd < 0) return std::unexpected(os::os_error(EEXIST));
  // Takes the error by value, since close and unlink may change errno.
  auto fail = [&](int err) -> std::expected<void, os::OsError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os::os_error(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  // Cleared even when close failed, so that fail does not close the same number again.
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename is done by now, so failing to open the folder is not reported.
  int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kv
