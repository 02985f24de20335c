/*
 * Makes folders with mode 0700 and confirms that each is a real folder owned by the effective
 * user, because an existing entry also satisfies mkdir here. private_work_dir chooses a base and
 * builds two levels below it; ensure_private_dir handles a given path and tightens its mode as
 * well.
 */
#include "core/os/private_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/os/entries.h"
#include "core/os/paths.h"

namespace kv::os {
namespace {

// lstat does not follow a link, so a link to a suitable folder is refused too.
bool owned_private(const std::string& p, bool need_0700) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return !need_0700 || (st.st_mode & 0777) == 0700;
}

std::expected<void, OsError> ensure(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!owned_private(p, false)) return std::unexpected(os_error(EPERM));
  return {};
}

}  // namespace

std::expected<std::string, OsError> private_work_dir(std::string_view name) {
  std::string base;
  // The runtime folder counts only with a mode of exactly 0700; otherwise the cache base is used.
  if (auto run = env_value("XDG_RUNTIME_DIR");
      run && !run->empty() && (*run)[0] == '/' && owned_private(*run, true))
    base = *run;
  else
    base = cache_base();
  if (base.empty()) return std::unexpected(os_error(ENOENT));
  if (auto made = create_directories(base); !made) return std::unexpected(made.error());
  std::string dir = base + "/Korvantel";
  // The outer folder is checked before anything is made inside it.
  if (auto e = ensure(dir); !e) return std::unexpected(e.error());
  dir += "/";
  dir += name;
  if (auto e = ensure(dir); !e) return std::unexpected(e.error());
  return dir;
}

std::expected<void, OsError> ensure_private_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty())
    if (auto made = create_directories(parent); !made) return std::unexpected(made.error());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  // A mode of 0750 leaves 050 under this mask and is reset to 0700; 0500 leaves nothing and stays.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(last_error());
  return {};
}

}  // namespace kv::os
