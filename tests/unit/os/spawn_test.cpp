// Child processes: argument lists, streams, time limits, output caps and the search path.
#include "core/os/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a shell script, replacing one already there, and returns its path. The mode is set by
// chmod because the stream creates files under the umask and leaves an existing file's mode alone.
std::string write_script(const std::string& path, const std::string& body, mode_t mode = 0755) {
  // The temporary stream closes at the end of this statement; a file still open for writing cannot
  // be executed (ETXTBSY).
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), mode);
  return path;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A process is gone when it is neither running nor left unreaped by us.
bool gone(pid_t pid) {
  // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, means that
  // it does.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the program name, which may hold parentheses itself, hence the search
  // from the end. In "12 (sh) Z 1" the last one is at 6 and the state at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Spawn, ExitCodesStreamsAndSignals) {
  kvtest::TempEnv env;
  struct Case {
    const char* body;
    bool stderr_too;
    os::SpawnEnd end;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 3\n", true, os::SpawnEnd::Exited, 3, "", ""},
      {"printf out; printf err >&2\n", true, os::SpawnEnd::Exited, 0, "out", "err"},
      // Standard error not asked for goes to the null device, not into the output.
      {"printf out; printf err >&2\n", false, os::SpawnEnd::Exited, 0, "out", ""},
      {"printf partial; kill -TERM $$\n", false, os::SpawnEnd::Signalled, -1, "partial", ""},
  };
  for (const auto& c : cases) {
    const auto prog = write_script(env.path("tmp/child"), c.body);
    auto r = os::spawn({.program = prog, .capture_stderr = c.stderr_too, .limit = 10s});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->end, c.end) << c.body;
    EXPECT_EQ(r->exit_code, c.code) << c.body;
    // Only exit code 0 is success; the signalled row carries -1 and so counts as a failure.
    EXPECT_EQ(r->success(), c.code == 0) << c.body;
    EXPECT_EQ(r->out, c.out) << c.body;
    EXPECT_EQ(r->err, c.err) << c.body;
    if (c.end == os::SpawnEnd::Signalled) {
      EXPECT_EQ(r->signal, SIGTERM);
    }
  }
}

TEST(Spawn, ArgumentsArriveWholeAndNothingIsInterpreted) {
  kvtest::TempEnv env;
  // Brackets and a newline around each argument make empty ones and the borders between them
  // visible.
  const auto prog = write_script(env.path("tmp/args"), "printf '[%s]\\n' \"$@\"\n");
  const std::string marker = env.path("tmp/ran");
  auto r = os::spawn(
      {.program = prog,
       .args = {"two words", "$(touch " + marker + ")", "", "-i", "a\"b'c;d|e", "line\nbreak"},
       .limit = 10s});
  ASSERT_TRUE(r) << r.error().text;
  // The last argument holds a newline, so its brackets span two lines while it is still one
  // argument.
  EXPECT_EQ(r->out,
            "[two words]\n[$(touch " + marker + ")]\n[]\n[-i]\n[a\"b'c;d|e]\n[line\nbreak]\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Spawn, InputIsWrittenWhileOutputIsReadAndAChildThatNeverReadsIsNoFailure) {
  kvtest::TempEnv env;
  // More than a pipe holds in both directions: writing all input before reading would block.
  std::string big(3 << 20, 'x');
  // A step of 4099 moves each newline 3 bytes further within a 4096-byte block than the one
  // before, so blocks lost or swapped on the way would show in the comparison.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  auto echoed = os::spawn({.program = "/bin/cat", .input = big, .limit = 20s});
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_TRUE(echoed->success());
  EXPECT_EQ(echoed->out.size(), big.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print both 3 MiB strings.
  EXPECT_TRUE(echoed->out == big);

  // This child exits with its input unread. Writing to a pipe without a reader raises SIGPIPE or
  // gives EPIPE, and neither may end this process or fail the call.
  const auto deaf = write_script(env.path("tmp/deaf"), "printf done\nexit 0\n");
  auto r = os::spawn({.program = deaf, .input = big, .limit = 20s});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "done");

  // Without input the child reads the null device and sees its end at once.
  auto none = os::spawn({.program = "/bin/cat", .limit = 10s});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->success());
  EXPECT_EQ(none->out, "");
}

TEST(Spawn, TimeLimitKillsTheWholeGroupAndReapsTheChild) {
  kvtest::TempEnv env;
  const std::string pids = env.path("tmp/pids");
  // The grandchild keeps standard output open, so only the kill of the group ends the call.
  const auto prog = write_script(
      env.path("tmp/hang"), "sleep 30 &\necho $$ $! > " + pids + "\nprintf started\nsleep 30\n");
  // The first row ends by the request's own limit, with a cap of 0 meaning none; in the second the
  // cap of 400 ms cuts the limit of 60 s short.
  struct Case {
    std::chrono::milliseconds limit, cap;
  } cases[] = {{400ms, 0ms}, {60s, 400ms}};
  for (const auto& c : cases) {
    os::set_spawn_limit_cap(c.cap);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = os::spawn({.program = prog, .limit = c.limit});
    const auto took = std::chrono::steady_clock::now() - t0;
    // The cap holds for the whole process, so it is taken back before an assertion can leave the
    // test.
    os::set_spawn_limit_cap(0ms);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->end, os::SpawnEnd::TimedOut);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "started");
    // Well under the 30 s both sleeps take, so a call that waited for them to end would fail here.
    EXPECT_LT(took, 20s);

    pid_t child = 0, grandchild = 0;
    // The script wrote its own number first and then that of its background sleep.
    std::istringstream(slurp(pids)) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    int status;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);
    bool grandchild_gone = false;
    // The grandchild is not ours to wait for, so its end is polled: 100 rounds of 20 ms, about 2 s
    // at most.
    for (int i = 0; i < 100 && !grandchild_gone; ++i) {
      grandchild_gone = gone(grandchild);
      if (!grandchild_gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(grandchild_gone);
  }
}

TEST(Spawn, OutputPastTheCapEndsTheChild) {
  kvtest::TempEnv env;
  // With exec the shell becomes yes, which writes without end, so only the cap or the time limit
  // can stop it.
  const auto prog = write_script(env.path("tmp/flood"), "exec yes korvantel\n");
  auto r = os::spawn({.program = prog, .limit = 20s, .output_cap = 100000});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->end, os::SpawnEnd::Capped);
  EXPECT_FALSE(r->success());
  // What arrived up to the cap is kept, cut to the byte: 10000 lines of 10 bytes.
  EXPECT_EQ(r->out.size(), 100000u);
  EXPECT_EQ(r->out.substr(0, 10), "korvantel\n");

  // Exactly the cap is still a whole output.
  auto exact = os::spawn(
      {.program = "/bin/cat", .input = std::string(5000, 'a'), .limit = 10s, .output_cap = 5000});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->success());
  EXPECT_EQ(exact->out.size(), 5000u);
}

TEST(Spawn, WorkFolderEnvironmentAndInheritedDescriptors) {
  kvtest::TempEnv env;
  const std::string work = env.path("tmp/work place");
  fs::create_directories(work);
  env.set("KV_SPAWN_PROBE", "inherited");
  const auto prog = write_script(env.path("tmp/where"), "pwd; printf '%s|' \"$KV_SPAWN_PROBE\"\n");
  auto r = os::spawn({.program = prog, .work_dir = work, .limit = 10s});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, work + "\ninherited|");
  // The given value wins over the one set in this process, and without work_dir the child starts
  // in our current folder. pwd and printf are built into the shell, so the script needs no PATH in
  // the list.
  auto own = os::spawn(
      {.program = prog, .env = std::vector<std::string>{"KV_SPAWN_PROBE=given"}, .limit = 10s});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->out, fs::current_path().string() + "\ngiven|");

  // A descriptor this process left inheritable still does not reach the child.
  const int leaked = ::fcntl(2, F_DUPFD, 60);
  // F_DUPFD gives the lowest free number from 60 up and leaves close-on-exec off, so a plain fork
  // and exec would pass it on.
  ASSERT_GE(leaked, 60);
  auto fds = os::spawn({.program = "/bin/ls", .args = {"/proc/self/fd"}, .limit = 10s});
  ::close(leaked);
  ASSERT_TRUE(fds);
  std::set<std::string> seen;
  std::istringstream lines(fds->out);
  for (std::string l; std::getline(lines, l);) seen.insert(l);
  EXPECT_EQ(seen.count(std::to_string(leaked)), 0u) << fds->out;
  // Standard output must be listed, or an empty listing would pass the check above.
  EXPECT_EQ(seen.count("1"), 1u) << fds->out;
}

TEST(Spawn, ChildrenThatCannotStartFailWithTheSystemsReason) {
  kvtest::TempEnv env;
  const auto plain = write_script(env.path("tmp/plain"), "exit 0\n", 0644);
  struct Case {
    os::SpawnRequest req;
    int code;
  } cases[] = {
      {{.program = env.path("tmp/missing")}, ENOENT},
      {{.program = plain}, EACCES},
      {{.program = "/bin/true", .work_dir = env.path("tmp/no such folder")}, ENOENT},
  };
  // A program that never started is an error with the system's code, unlike one that ran and
  // exited with a failure, which is a result.
  for (const auto& c : cases) {
    auto r = os::spawn(c.req);
    ASSERT_FALSE(r) << c.req.program;
    EXPECT_EQ(r.error().code, c.code) << r.error().text;
    EXPECT_NE(r.error().text.find("(os error"), std::string::npos);
  }
}

TEST(SearchPath, FoldersAndProgramsByTheRulesOfThePlatform) {
  kvtest::TempEnv env;
  const std::string a = env.path("tmp/a"), b = env.path("tmp/b"), c = env.path("tmp/c");
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  fs::create_directories(a + "/tool");          // a folder named like the program
  write_script(b + "/tool", "exit 0\n", 0644);  // not executable
  write_script(c + "/tool", "exit 0\n");        // the one to find
  write_script(c + "/other", "exit 0\n");
  fs::create_symlink(c + "/other", b + "/linked");  // a link counts by its target
  // Empty parts, at either end or between two colons, would mean the current folder to a shell.
  // They are dropped here, and so is the relative one.
  env.set("PATH", ":" + a + "::relative/bin:" + b + ":" + c + ":");
  EXPECT_EQ(os::search_folders(), (std::vector<std::string>{a, b, c}));
  // The folder in a and the file without execute permission in b are passed over, not taken as the
  // answer.
  EXPECT_EQ(os::find_in_path("tool"), c + "/tool");
  // The answer is the link's own path, though its target decides whether it counts.
  EXPECT_EQ(os::find_in_path("linked"), b + "/linked");
  EXPECT_EQ(os::program_in_folder(a, "tool"), std::nullopt);
  EXPECT_EQ(os::program_in_folder(b, "tool"), std::nullopt);
  EXPECT_EQ(os::program_in_folder(c + "/", "tool"), c + "/tool");
  EXPECT_EQ(os::find_in_path("absent"), std::nullopt);
  // Without PATH no default folders step in, so nothing is found.
  env.unset("PATH");
  EXPECT_TRUE(os::search_folders().empty());
  EXPECT_EQ(os::find_in_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace kv
