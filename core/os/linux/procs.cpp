/*
 * Reads the process table under /proc to tell who holds a file, what is running and how this
 * program was started. for_each_process walks the numbered directories and each_held_by yields the
 * device and inode pairs of one process; holder_pids and held_ids each combine the two, and
 * holders adds names. Matching by device and inode makes two hard links count as one file. Entries
 * that vanish or refuse access are skipped, so an empty answer does not prove that nobody holds
 * the file.
 */
#include "core/os/procs.h"

#include "core/os/linux/proc_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kv::os {

std::vector<std::string> swap_files() {
  std::vector<std::string> out;
  std::ifstream in("/proc/swaps");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, type;
    // Other types, such as a swap partition, are passed over. Splitting at blanks is sound because
    // blanks inside a name arrive escaped and are decoded afterwards.
    if (!(ls >> name >> type) || type != "file") continue;
    out.push_back(decode_octal_escapes(name));
  }
  return out;
}

}  // namespace kv::os

namespace kv::os {
namespace {

// Each process's directory under /proc, with its id; this process left out when `skip_self`.
template <class Fn>
void for_each_process(bool skip_self, Fn&& fn) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const long self = current_pid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Names such as "self" parse to 0 and "12ab" leaves a rest after the number, so neither is
    // taken for a process.
    if (pid <= 0 || *end != 0 || (skip_self && pid == self)) continue;
    fn(static_cast<int>(pid), std::string("/proc/") + e->d_name);
  }
  ::closedir(proc);
}

// The files one process holds, each as (device, inode): its working and root folders and its
// program, its open descriptors, then its mapped files. Stops when `fn` answers false.
template <class Fn>
bool each_held_by(const std::string& dir, Fn&& fn) {
  // A failed stat answers true, meaning "go on": one unreadable link must not end the search of
  // the whole process. stat follows the link, so the ids are those of the held file.
  auto note = [&](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0 || fn(uint64_t{st.st_dev}, uint64_t{st.st_ino});
  };
  for (const char* link : {"/cwd", "/root", "/exe"})
    if (!note(dir + link)) return false;
  if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
    // The loop ends at the last entry or when `fn` says stop; both ways pass through closedir
    // before the function returns.
    bool go = true;
    while (go)
      if (dirent* e = ::readdir(fds); !e)
        break;
      else if (e->d_name[0] != '.')
        go = note(dir + "/fd/" + e->d_name);
    ::closedir(fds);
    if (!go) return false;
  }
  // A file can stay mapped after its descriptor was closed, so the descriptors alone would miss
  // it.
  std::ifstream in(dir + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    // "start-end perms offset MM:mm inode path"
    std::istringstream ls(line);
    std::string range, perms, offset, dev;
    unsigned long long ino = 0;
    // Anonymous memory has inode 0 and belongs to no file.
    if (!(ls >> range >> perms >> offset >> dev >> ino) || ino == 0) continue;
    auto colon = dev.find(':');
    if (colon == std::string::npos) continue;
    // Both halves of the device are hexadecimal: "08:10" is major 8, minor 16. makedev joins them
    // into the form that stat reports.
    unsigned maj = static_cast<unsigned>(std::strtoul(dev.substr(0, colon).c_str(), nullptr, 16));
    unsigned min = static_cast<unsigned>(std::strtoul(dev.substr(colon + 1).c_str(), nullptr, 16));
    if (!fn(uint64_t{makedev(maj, min)}, uint64_t{ino})) return false;
  }
  return true;
}

// Prefers the last part of the executable's path. Where that link cannot be read, as for kernel
// threads, it falls back to comm, which the kernel cuts to 15 bytes; empty means neither was
// available.
std::string program_name(int pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string p(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
    auto slash = p.find_last_of('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!base.empty()) return base;
  }
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<int> holder_pids(const std::string& path) {
  std::vector<int> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  for_each_process(false, [&](int pid, const std::string& dir) {
    // The callback answers false on a match, which stops the scan of this process, so a pid is
    // listed once however many ways it holds the file.
    if (!each_held_by(dir, [&](uint64_t dev, uint64_t ino) {
          return !(dev == st.st_dev && ino == st.st_ino);
        }))
      out.push_back(pid);
  });
  return out;
}

// Tells which of `ids` are held by processes other than this one. One pass over /proc serves the
// whole set, and the answer comes back sorted and without duplicates.
std::vector<std::pair<uint64_t, uint64_t>> held_ids(
    const std::vector<std::pair<uint64_t, uint64_t>>& ids) {
  std::set<std::pair<uint64_t, uint64_t>> want(ids.begin(), ids.end());
  std::set<std::pair<uint64_t, uint64_t>> found;
  if (want.empty()) return {};
  for_each_process(true, [&](int, const std::string& dir) {
    each_held_by(dir, [&](uint64_t dev, uint64_t ino) {
      if (want.count({dev, ino})) found.insert({dev, ino});
      // Going on after a match matters, since one process may hold several of the wanted files.
      return true;
    });
  });
  return {found.begin(), found.end()};
}

std::vector<std::string> holders(const std::string& path) {
  std::vector<std::string> out;
  for (int pid : holder_pids(path)) {
    std::string name = program_name(pid);
    // Several processes of one program give a single name; the list ends at 16 distinct names.
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(name);
    if (out.size() == 16) break;
  }
  return out;
}

std::vector<std::string> running_processes() {
  std::vector<std::string> out;
  for_each_process(false, [&](int pid, const std::string&) {
    std::string name = program_name(pid);
    if (name.empty()) return;
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(name));
  });
  return out;
}

std::expected<std::string, OsError> program_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(last_error());
  std::string p(buf, static_cast<size_t>(n));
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
  size_t start = 0;
  bool first = true;
  // Arguments are separated by NUL bytes, and the first one, the program, is dropped.
  // "prog\0-a\0\0" gives "-a" and an empty argument, which is kept.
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

bool running_as_root() { return ::geteuid() == 0; }

bool process_alive(int pid) {
  // Zero and negative numbers address process groups in kill, not a single process.
  if (pid <= 0) return false;
  // Signal 0 only probes. A refusal such as EPERM still proves that the process exists.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace kv::os
