/*
 * Compares the lookup of processes that hold a file with what the fuser tool reports. Two child
 * processes hold one temporary file each, one as standard input and one through a memory map; the
 * test waits until both are visible, then compares process ids and names.
 */
#include "core/os/procs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_env.h"

namespace {

// Returns what the command prints. A failed start and a command without output both give an empty
// string, and the exit status is dropped.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A child started through the shell with the test's own fixed text; killed at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& script) {
    pid = ::fork();
    // If the exec fails, _exit ends the child at once, so it never goes on to run the test's own
    // code.
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// fuser writes the ids to standard output and the rest to standard error, so reading integers is
// enough. The path must not contain a single quote.
std::set<int> fuser_pids(const std::string& path) {
  std::istringstream in(run("fuser '" + path + "' 2>/dev/null"));
  std::set<int> out;
  for (int pid; in >> pid;) out.insert(pid);
  return out;
}

}  // namespace

TEST(Holders, SameProcessesAsFuser) {
  if (run("command -v fuser").empty()) GTEST_SKIP() << "fuser missing";
  kvtest::TempEnv env;
  const std::string file = env.path("held file"), mapped = env.path("mapped");
  std::ofstream(file) << "x";
  std::ofstream(mapped) << std::string(8192, 'm');
  // One child reads the file on its standard input; another maps a file and closes it.
  Child reader("exec sleep 60 < '" + file + "'");
  // The file needs content, because a length of 0 maps the whole file and an empty one can't be
  // mapped.
  Child mapper("exec python3 -c \"import mmap,time;f=open('" + mapped +
               "','rb');m=mmap.mmap(f.fileno(),0,prot=mmap.PROT_READ);f.close();time.sleep(60)\"");
  std::set<int> ours, theirs;
  // Waits up to 100 times 50 ms, about 5 seconds, for both children to open their files.
  for (int i = 0; i < 100; ++i) {
    auto a = kv::os::holder_pids(file), b = kv::os::holder_pids(mapped);
    if (!a.empty() && !b.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& p : {file, mapped}) {
    auto pids = kv::os::holder_pids(p);
    EXPECT_EQ(std::set<int>(pids.begin(), pids.end()), fuser_pids(p)) << p;
    EXPECT_FALSE(pids.empty()) << p;
  }
  // Holds because the script uses exec: sleep replaces the shell and keeps the forked process id.
  EXPECT_EQ(kv::os::holder_pids(file), std::vector<int>{reader.pid});
  auto names = kv::os::holders(file);
  EXPECT_EQ(names, std::vector<std::string>{"sleep"});
  auto mnames = kv::os::holders(mapped);
  ASSERT_EQ(mnames.size(), 1u);
  // A prefix match, so a versioned name such as python3.11 passes too.
  EXPECT_TRUE(mnames[0].starts_with("python3")) << mnames[0];
  EXPECT_TRUE(kv::os::holders(env.path("nobody holds this")).empty());
  // The C library is held by the reader only through its memory map.
  std::string libc = run("sed -n 's#.* \\(/[^ ]*libc\\.so[^ ]*\\)$#\\1#p' /proc/" +
                         std::to_string(reader.pid) + "/maps | head -n1");
  if (!libc.empty()) libc.pop_back();
  ASSERT_FALSE(libc.empty());
  auto lib = kv::os::holder_pids(libc);
  // Other processes may use the same library, so only membership is checked.
  EXPECT_NE(std::find(lib.begin(), lib.end(), reader.pid), lib.end()) << libc;
}
