/*
 * Creates folders, measures free space and sorts error codes into kinds of write failure, with no
 * state shared between these steps.
 */
#include "core/os/export_io.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

namespace kv::os {

std::expected<void, OsError> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

std::optional<uint64_t> free_space_of(const std::string& folder) {
  struct statvfs sv {};
  // No value means the question failed, while 0 means a full disk.
  if (statvfs(folder.c_str(), &sv) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

WriteFailure classify_write_error(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return WriteFailure::NoDir;
    case EACCES:
    case EPERM:
    case EROFS:
      return WriteFailure::Denied;
    case EBUSY:
    case ETXTBSY:
      return WriteFailure::Busy;
    case ENOSPC:
    case EDQUOT:
      return WriteFailure::Full;
    default:
      return WriteFailure::Other;
  }
}

OsError disk_full_error() { return os_error(ENOSPC); }

}  // namespace kv::os
