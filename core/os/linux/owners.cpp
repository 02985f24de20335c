#include "core/os/owners.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace kv::os {

std::expected<std::string, OsError> owner_key_of(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_UID, &sx) != 0)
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
