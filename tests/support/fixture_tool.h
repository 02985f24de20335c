// Outside programs that make a test's fixture. One that is not installed is a missing
// capability, and the test skips saying so; one that is installed and fails is a failure of the
// fixture, reported with the program's own words.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

// An absolute path that may be run, or a name found on PATH.
inline bool installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* p = std::getenv("PATH");
  std::stringstream dirs(p ? p : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs the program; empty when it succeeded, else the command, its status and its output.
inline std::string fixture_error(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe for " + argv[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  if (rc == 0) ::waitpid(pid, &st, 0);
  if (rc == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  const std::string how = rc != 0         ? "could not start"
                          : WIFEXITED(st) ? "exited " + std::to_string(WEXITSTATUS(st))
                                          : "was killed by signal " + std::to_string(WTERMSIG(st));
  return cmd + " " + how + (out.empty() ? "" : ": " + out);
}

}  // namespace kvtest
