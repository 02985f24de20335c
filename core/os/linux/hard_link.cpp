#include "core/os/hard_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::os {

namespace {

// One attribute's value; the attribute may grow between the two calls, so the size is asked
// again until the read fits.
std::expected<std::string, OsError> attribute_value(int fd, const char* name) {
  for (;;) {
    const ssize_t want = ::fgetxattr(fd, name, nullptr, 0);
    if (want < 0) return std::unexpected(last_error());
    std::string value(static_cast<size_t>(want), '\0');
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<FileAccess, OsError> file_access_of(const ReadFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_error());
  return FileAccess{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
}

std::expected<ExtendedAttributes, OsError> extended_attributes_of(const ReadFile& file) {
  std::string names;
  for (;;) {
    const ssize_t want = ::flistxattr(file.fd(), nullptr, 0);
    if (want < 0) {
      // A file system without attributes has none that could differ.
      if (errno == ENOTSUP) return ExtendedAttributes{};
      return std::unexpected(last_error());
    }
    names.assign(static_cast<size_t>(want), '\0');
    const ssize_t got = ::flistxattr(file.fd(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::unexpected(last_error());
  }
  ExtendedAttributes out;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    const size_t len = std::strlen(name);
    at += len + 1;
    if (len == 0) continue;
    auto value = attribute_value(file.fd(), name);
    if (!value) {
      if (value.error().code == ENODATA) continue;  // removed since the listing
      return std::unexpected(value.error());
    }
    out.emplace_back(std::string(name, len), std::move(*value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, OsError> hard_link(const std::string& existing, const std::string& new_name) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> hard_link_at(const Dir& from, const std::string& name, const Dir& to,
                                          const std::string& new_name) {
  // No AT_SYMLINK_FOLLOW: a link put at `name` gets the new name itself, which the caller's
  // check of the new name's identity then refuses.
  if (::linkat(from.fd(), name.c_str(), to.fd(), new_name.c_str(), 0) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> unlink_at(const Dir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace kv::os
