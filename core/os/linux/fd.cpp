/*
 * Closes or swaps the descriptor a UniqueFd owns, a negative fd_ meaning none, and writes whole
 * buffers despite short writes and interruptions.
 */
#include "core/os/fd.h"

#include <sys/types.h>
#include <unistd.h>

namespace kv::os {

// The held descriptor is closed first, so `fd` must not be that same one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, OsError> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never repeated.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes,
                                       std::optional<uint64_t> offset) {
  uint64_t at = offset.value_or(0);
  while (!bytes.empty()) {
    ssize_t n = offset ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at))
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A call may take only part: 4 of 10 bytes leaves 6, to go at offset + 4.
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace kv::os
