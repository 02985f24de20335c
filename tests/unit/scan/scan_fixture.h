// Scratch folders and outside tools for the scanner's tests.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace scantest {

// Runs a program with an argument list and returns its standard output; empty on failure.
inline std::string run_capture(const std::vector<std::string>& argv, int* status_out = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    if (status_out) *status_out = st;
  } else if (status_out) {
    *status_out = -1;
  }
  close(fds[0]);
  return out;
}

inline bool run_ok(const std::vector<std::string>& argv) {
  int st = 0;
  run_capture(argv, &st);
  return st == 0;
}

// A private scratch folder with the user folders and the data folder pointed inside it.
class ScratchEnv {
 public:
  ScratchEnv() {
    static const std::string base = [] {
      const char* t = std::getenv("TMPDIR");
      return std::string(t && *t ? t : "/tmp");
    }();
    std::string tmpl = base + "/kv-scan-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    for (const char* sub : {"home", "data", "cache", "config", "runtime", "tmp", "xdgdata", "tree"})
      std::filesystem::create_directories(root_ + "/" + sub);
    chmod((root_ + "/runtime").c_str(), 0700);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/xdgdata").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("KORVANTEL_DATA_DIR", (root_ + "/data").c_str(), 1);
  }
  ~ScratchEnv() { run_ok({"rm", "-rf", "--one-file-system", root_}); }
  const std::string& root() const { return root_; }
  std::string data() const { return root_ + "/data"; }
  std::string tree() const { return root_ + "/tree"; }

 private:
  std::string root_;
};

inline void write_file(const std::string& path, size_t bytes, char fill = 'x') {
  std::ofstream f(path, std::ios::binary);
  std::string s(bytes, fill);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace scantest
