#include "core/os/private_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os/paths.h"

namespace kv::os {
namespace {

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
  if (auto run = env_value("XDG_RUNTIME_DIR");
      run && !run->empty() && (*run)[0] == '/' && owned_private(*run, true))
    base = *run;
  else
    base = cache_base();
  if (base.empty()) return std::unexpected(os_error(ENOENT));
  if (auto made = create_directories(base); !made) return std::unexpected(made.error());
  std::string dir = base + "/Korvantel";
  if (auto e = ensure(dir); !e) return std::unexpected(e.error());
  dir += "/";
  dir += name;
  if (auto e = ensure(dir); !e) return std::unexpected(e.error());
  return dir;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace kv::os
