#include "core/os/hard_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kv::os {

std::expected<FileAccess, OsError> file_access_of(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return FileAccess{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
}

std::expected<void, OsError> hard_link(const std::string& existing, const std::string& new_name) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> unlink_file(const std::string& path) {
  if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace kv::os
