/*
 * Linux calls for a program that has to find its own executable and arguments, check on another
 * process, and prepare a private folder and an executable copy. The functions share no state and
 * can be called in any order. Those returning std::expected pass the system's error on, while the
 * others fold a failure into false or an empty result.
 */
#include "core/os/update_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>

namespace kv::os {

std::expected<std::string, OsError> program_path() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(last_error());
  std::string p(buf, static_cast<size_t>(n));
  // The kernel adds this suffix once the running file has been unlinked or replaced; cutting it
  // gives the path where the program stood.
  constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
  return p;
}

std::vector<std::string> program_arguments() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The arguments are separated by zero bytes and the first, the program's name, is dropped. Empty
  // ones are kept: "prog\0-a\0\0" gives "-a" and "".
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) out.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

int current_pid() { return static_cast<int>(::getpid()); }

bool process_alive(int pid) {
  // Zero and negative numbers address process groups in kill, not one process.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. An error such as EPERM still means that the process is
  // there.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::expected<void, OsError> ensure_private_dir(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // An existing entry is accepted here and judged below. lstat makes a link fail as no folder, and
  // the owner is checked before the mode is tightened. Parents created above get default
  // permissions.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<uint64_t, OsError> file_size(const std::string& path) {
  struct stat st {};
  // Follows links, so this is the target's size.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return static_cast<uint64_t>(st.st_size);
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  // Does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, OsError> entry_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(last_error());
  std::vector<std::string> out;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    // Copies the name, as the next readdir may overwrite it.
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

std::expected<void, OsError> copy_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

std::expected<void, OsError> make_executable(const std::string& path) {
  // Sets the whole mode, so group and others lose what access they had.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace kv::os
