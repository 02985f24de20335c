#include "core/os/procs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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
    if (!(ls >> name >> type) || type != "file") continue;
    // The kernel writes blanks and backslashes of names as octal escapes.
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '3') {
        decoded.push_back(static_cast<char>((name[i + 1] - '0') * 64 + (name[i + 2] - '0') * 8 +
                                            (name[i + 3] - '0')));
        i += 3;
      } else {
        decoded.push_back(name[i]);
      }
    }
    out.push_back(decoded);
  }
  return out;
}

}  // namespace kv::os

namespace kv::os {
namespace {

struct Id {
  dev_t dev;
  ino_t ino;
  bool operator==(const Id&) const = default;
};

bool id_of(const std::string& p, Id& out) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

bool maps_hold(const std::string& maps_path, const Id& want) {
  std::ifstream in(maps_path);
  std::string line;
  while (std::getline(in, line)) {
    // "start-end perms offset MM:mm inode path"
    std::istringstream ls(line);
    std::string range, perms, offset, dev;
    unsigned long long ino = 0;
    if (!(ls >> range >> perms >> offset >> dev >> ino) || ino == 0) continue;
    auto colon = dev.find(':');
    if (colon == std::string::npos) continue;
    unsigned maj = static_cast<unsigned>(std::strtoul(dev.substr(0, colon).c_str(), nullptr, 16));
    unsigned min = static_cast<unsigned>(std::strtoul(dev.substr(colon + 1).c_str(), nullptr, 16));
    if (makedev(maj, min) == want.dev && ino == want.ino) return true;
  }
  return false;
}

bool process_holds(const std::string& dir, const Id& want) {
  Id id{};
  for (const char* link : {"/cwd", "/root", "/exe"})
    if (id_of(dir + link, id) && id == want) return true;
  if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
    bool found = false;
    while (dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      if (id_of(dir + "/fd/" + e->d_name, id) && id == want) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) return true;
  }
  return maps_hold(dir + "/maps", want);
}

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
  Id want{};
  if (!id_of(path, want)) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    if (process_holds(std::string("/proc/") + e->d_name, want))
      out.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return out;
}

std::vector<std::string> holders(const std::string& path) {
  std::vector<std::string> out;
  for (int pid : holder_pids(path)) {
    std::string name = program_name(pid);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(name);
    if (out.size() == 16) break;
  }
  return out;
}

std::vector<std::string> running_processes() {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    std::string name = program_name(static_cast<int>(pid));
    if (name.empty()) continue;
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(name));
  }
  ::closedir(proc);
  return out;
}

}  // namespace kv::os
