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

#include "support/temp_env.h"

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

// A private scratch folder with the user folders and the data folder pointed inside it. The
// variables are put back when it goes away, so later tests of the same program never see a
// TMPDIR or data folder that no longer exists.
class ScratchEnv {
 public:
  ScratchEnv() { std::filesystem::create_directories(tree()); }
  // Mount points a failed test may have left behind are not crossed.
  ~ScratchEnv() { run_ok({"rm", "-rf", "--one-file-system", env_.root()}); }
  ScratchEnv(const ScratchEnv&) = delete;
  ScratchEnv& operator=(const ScratchEnv&) = delete;
  const std::string& root() const { return env_.root(); }
  std::string data() const { return env_.path("kvdata"); }
  std::string tree() const { return env_.path("tree"); }

 private:
  kvtest::TempEnv env_;
};

inline void write_file(const std::string& path, size_t bytes, char fill = 'x') {
  std::ofstream f(path, std::ios::binary);
  std::string s(bytes, fill);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace scantest
