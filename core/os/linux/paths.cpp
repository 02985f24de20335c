/*
 * Works out where the user's data, cache, temporary files and program live, asking the environment
 * first and the system after it. The data and cache bases accept an absolute XDG variable, then a
 * folder below an absolute home. With neither, data falls back to the temporary folder while cache
 * comes back empty, which callers must test for.
 */
#include "core/os/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kv::os {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// HOME is returned as it stands, even when relative, so the callers below check for a leading
// slash themselves.
std::string home_dir() {
  if (auto h = env_value("HOME"); h && !h->empty()) return *h;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // ERANGE means the record did not fit. From 16384 bytes, six doublings reach the 1 MiB cap.
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (res && res->pw_dir && res->pw_dir[0]) return res->pw_dir;
  return {};
}

std::string data_base() {
  // An empty or relative base would put the data folder below whatever the current folder is.
  if (auto x = env_value("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  std::string home = home_dir();
  if (!home.empty() && home[0] == '/')
    return (std::filesystem::path(home) / ".local" / "share").string();
  return temp_dir();
}

std::string cache_base() {
  if (auto x = env_value("XDG_CACHE_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  std::string home = home_dir();
  if (!home.empty() && home[0] == '/') return (std::filesystem::path(home) / ".cache").string();
  return {};
}

std::string temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty() || !p.is_absolute()) return "/tmp";
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string program_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the length comes from its result.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  // Linux adds this suffix once the running program's file has been unlinked.
  constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
  return std::filesystem::path(p).parent_path().string();
}

}  // namespace kv::os
