#include "core/os/owners.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <vector>

#include "core/os/fs.h"

namespace kv::os {

std::expected<std::string, OsError> owner_key_of(const std::string& path) {
  struct statx sx {};
  int at = AT_FDCWD;
  std::string name = path;
  // A path past the system's limit is asked of its parent folder, which open_dir reaches one
  // component at a time.
  Dir parent;
  const size_t slash = path.find_last_of('/');
  if (path.size() >= PATH_MAX && slash != std::string::npos && slash + 1 < path.size()) {
    auto dir = open_dir(path.substr(0, slash == 0 ? 1 : slash));
    if (!dir) return std::unexpected(dir.error());
    parent = std::move(*dir);
    at = parent.fd();
    name = path.substr(slash + 1);
  }
  if (::statx(at, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_UID, &sx) != 0)
    return std::unexpected(last_error());
  // A file system may decline to report the owner; that is no owner, not uid 0.
  if ((sx.stx_mask & STATX_UID) == 0) return std::unexpected(os_error(ENODATA));
  return std::to_string(sx.stx_uid);
}

std::optional<std::string> account_name_of(const std::string& key) {
  uid_t uid = 0;
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, uid);
  if (key.empty() || ec != std::errc() || p != end) return std::nullopt;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !res || !res->pw_name) return std::nullopt;
  return std::string(res->pw_name);
}

}  // namespace kv::os
