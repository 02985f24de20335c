// A fresh btrfs image for one test, mounted in a child process that has a mount namespace of
// its own: nothing outside the child ever sees the mount, and the mount goes with the child on
// every way out (a failed expectation, a crash, a kill). The body runs in the child; its
// expectations are reported there and the child's exit status carries the verdict back.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/fixture_tool.h"
#include "support/temp_env.h"

namespace kvtest {

// Runs a shell command and gives its standard output, or none when it fails.
inline std::optional<std::string> shell_out(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// Why a btrfs image cannot be mounted here (a missing capability), or empty when it can be
// tried. A failure past these checks is a failure of the test, not a reason to skip it.
inline std::string btrfs_missing() {
  if (::geteuid() != 0) return "needs root for the loop mount";
  if (!shell_out("command -v mkfs.btrfs >/dev/null")) return "mkfs.btrfs is not installed";
  if (!shell_out("test -e /dev/loop-control")) return "no loop devices (/dev/loop-control)";
  return {};
}

constexpr int kChildSkip = 77;

// Makes a `mib` MiB btrfs image below `env`, mounts it with `options` ("" for none) in a child
// with a private mount namespace and runs `body` there with the mount point. Answers the skip
// reason, or empty when the body ran (its failures are already added to the test).
inline std::string run_on_btrfs(const TempEnv& env, unsigned mib, const std::string& options,
                                const std::function<void(const std::string& mnt)>& body) {
  if (auto why = btrfs_missing(); !why.empty()) return why;
  const std::string img = env.path("btrfs.img");
  const std::string mnt = env.path("mnt");
  std::filesystem::create_directories(mnt);
  std::error_code ec;
  std::ofstream(img).close();
  std::filesystem::resize_file(img, std::uintmax_t{mib} << 20, ec);
  // An installed mkfs.btrfs that fails fails the test with its own words.
  if (const std::string err = ec ? "cannot size " + img + ": " + ec.message()
                                 : fixture_error({"mkfs.btrfs", "-q", "-f", img});
      !err.empty()) {
    ADD_FAILURE() << err;
    return {};
  }
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    ::close(pipe_fd[0]);
    auto skip = [&](const std::string& why) {
      (void)!::write(pipe_fd[1], why.data(), why.size());
      ::_exit(kChildSkip);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      skip("no private mount namespace (needs CAP_SYS_ADMIN)");
    const std::string opt = options.empty() ? "loop" : "loop," + options;
    if (!shell_out("mount -o " + opt + " '" + img + "' '" + mnt + "' 2>&1"))
      skip("the loop mount of a btrfs image was refused");
    body(mnt);
    (void)shell_out("umount '" + mnt + "'");
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(pipe_fd[1]);
  std::string why;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildSkip) return why;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part of the test on the btrfs image failed (see above), status " << status;
  return {};
}

}  // namespace kvtest
