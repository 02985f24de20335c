// The hand-over helper's two runs, and the start-up clean-up of the staging folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "core/update/helper.h"
#include "signing.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of its statement. That matters because Linux refuses
// to execute a file that is still open for writing.
void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Polls for up to 5 seconds, 200 rounds of 25 ms, because the started programs run on their own
// and cannot be waited for. The last look decides, so a file that appears during the final pause
// still counts.
bool wait_for(const std::string& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(path);
}

TEST(UpdateHelper, RunsTheInstallerThenStartsTheTargetWithItsArguments) {
  kvtest::TempEnv env;
  const std::string log = env.path("log");
  script(env.path("setup.run"), "echo \"installer $*\" >> '" + log + "'\nexit 3\n");
  // Brackets around each argument make an empty one and one with a space visible in the log. The
  // .done file is written last, so once it exists the log is complete.
  script(env.path("target"), "for a in \"$@\"; do echo \"arg[$a]\"; done >> '" + log +
                                 "'\necho done >> '" + log + ".done'\n");
  // The first "--" separates the helper's own arguments from those of the program. A later "--"
  // and an empty string belong to the program and must come through untouched.
  auto args = kv::update::update_helper_args(env.path("setup.run"), env.path("target"),
                                             {"/home/a b", "--", ""});
  EXPECT_EQ(args, (std::vector<std::string>{"--korvantel-update-helper", env.path("setup.run"),
                                            env.path("target"), "--", "/home/a b", "--", ""}));
  // The start-up reads the same line back.
  auto call = kv::update_helper_request(args);
  ASSERT_TRUE(call);
  ASSERT_TRUE(kv::update::run_update_helper(call->installer, call->program, call->args));
  ASSERT_TRUE(wait_for(log + ".done"));
  // A failing installer does not stop the restart.
  EXPECT_EQ(kvtest::slurp(log), "installer /P /UPDATE\narg[/home/a b]\narg[--]\narg[]\n");

  // An installer that cannot be started ends the helper before the target.
  fs::remove(log + ".done");
  auto r = kv::update::run_update_helper(env.path("missing.run"), env.path("target"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  // Waiting for something that must not happen needs a fixed pause: a target started by mistake
  // gets 200 ms to write its marker, which was removed above.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(log + ".done"));
}

// What a started program sees of its start: its session and its pid, the signals it ignores,
// and how many of its descriptors lead to the marker this process holds open.
std::string state_recorder(const std::string& out, const std::string& marker) {
  // Field 6 of the stat file is the session id, and $$ is the pid of the script's shell. Fields
  // are split at spaces, so a script's name must not contain one. The report is written under a
  // .part name and then renamed, so wait_for cannot see a half-written file.
  return "{ echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"; grep SigIgn /proc/$$/status; "
         "ls -l /proc/$$/fd | grep -c '" +
         marker + "'; } > '" + out + ".part'\nmv '" + out + ".part' '" + out + "'\n";
}

TEST(UpdateHelper, EveryHandOverStartsAloneInASessionOfItsOwn) {
  kvtest::TempEnv env;
  const std::string marker = env.path("leak-marker");
  std::ofstream(marker) << "x";
  // A descriptor left inheritable and an ignored SIGPIPE, as the window's process may have.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a started program may rightly share; the leak
  // check needs a descriptor beyond them.
  ASSERT_GE(leaked, 3);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the started
  // programs would inherit this unless it is reset for them.
  auto saved = ::signal(SIGPIPE, SIG_IGN);
  script(env.path("setup.run"), state_recorder(env.path("installer"), marker));
  script(env.path("target"), state_recorder(env.path("restarted"), marker));
  script(env.path("helper"), state_recorder(env.path("helper-copy"), marker));
  // One call covers two starts, the installer and the restarted program; start_hand_over below
  // covers the third, the helper itself.
  ASSERT_TRUE(kv::update::run_update_helper(env.path("setup.run"), env.path("target"), {}));
  ASSERT_TRUE(kv::update::start_hand_over(env.path("helper"), {"--korvantel-update-helper"}));
  for (const char* who : {"installer", "restarted", "helper-copy"}) {
    ASSERT_TRUE(wait_for(env.path(who))) << who;
    std::istringstream in(kvtest::slurp(env.path(who)));
    std::string sid_word, pid_word, ign_word;
    // The count starts at -1, so a report that ends before it cannot pass as zero leaks.
    long sid = 0, pid = 0, leaks = -1;
    unsigned long long ignored = 0;
    in >> sid_word >> sid >> pid_word >> pid >> ign_word >> std::hex >> ignored >> std::dec >>
        leaks;
    // The leader of a session has a pid equal to the session id. The next check adds that this is
    // not the session of the test process.
    EXPECT_EQ(sid, pid) << who << " leads a session of its own";
    EXPECT_NE(sid, ::getsid(0)) << who;
    // The mask holds signal n in bit n - 1, so SIGPIPE, number 13 on Linux, is bit 12, or 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << who << " ignores SIGPIPE";
    EXPECT_EQ(leaks, 0) << who << " holds this process's descriptor";
  }
  ::signal(SIGPIPE, saved);
  ::close(leaked);
}

TEST(UpdateCleanup, RemovesDeadRunFoldersAndKeepsLiveOnes) {
  kvtest::TempEnv env;
  const std::string dir = kv::update::update_dir();
  EXPECT_EQ(dir, env.path("cache/Korvantel/Korvantel-update"));
  // No folder: nothing happens.
  kv::update::update_dir_cleanup();
  EXPECT_FALSE(fs::exists(dir));

  // A child that has ended and been reaped supplies a pid that no longer belongs to a running
  // process. It leaves through _exit so that it does not run the exit handlers or flush the
  // buffers copied from the test process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  // A run folder's name begins with the pid of the process that made it, and the clean-up judges
  // by that number whether the run is still alive.
  const std::string dead_run = dir + "/" + std::to_string(dead) + "-1-0";
  const std::string live_run = dir + "/" + std::to_string(live) + "-1-0";
  // This pid is alive, yet the folder must go: at start-up a folder under the program's own pid
  // can only be left from an earlier process that had the same number.
  const std::string own_old = dir + "/" + std::to_string(::getpid()) + "-1-0";
  for (const auto& d : {dead_run, live_run, own_old}) {
    fs::create_directories(d + "/sub");
    std::ofstream(d + "/sub/Korvantel-setup.run") << "x";
  }
  std::ofstream(dir + "/stray") << "x";
  kv::update::update_dir_cleanup();
  EXPECT_FALSE(fs::exists(dead_run));
  EXPECT_FALSE(fs::exists(own_old));
  EXPECT_FALSE(fs::exists(dir + "/stray"));
  EXPECT_TRUE(fs::exists(live_run + "/sub/Korvantel-setup.run"));

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  // The child was killed and also reaped first, because an unreaped process still occupies its
  // pid. With its folder gone nothing is left, so the staging folder itself is removed as well.
  kv::update::update_dir_cleanup();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(UpdateCleanup, AFolderThatCannotGoIsTriedAgainLater) {
  kvtest::TempEnv env;
  const std::string dir = kv::update::update_dir();
  // This number lies above the highest pid Linux gives out, 4194304, so the run always counts as
  // dead.
  fs::create_directories(dir + "/999999999-1-0");
  const std::string stuck = dir + "/999999999-1-0/file";
  std::ofstream(stuck) << "x";
  // The immutable flag stops even root from deleting the file. Setting it needs privileges and a
  // file system that supports it, so the test is skipped where that fails.
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr is refused here";
  auto before = std::chrono::steady_clock::now();
  kv::update::update_dir_cleanup();
  // The call must return without waiting for the retry; 5 seconds is well below the retry's delay
  // of 10.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(stuck));
  std::system(("chattr -i '" + stuck + "'").c_str());
  // The one retry runs 10 s after the first attempt.
  for (int i = 0; i < 60 && fs::exists(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The loop allows 60 rounds of 250 ms, 15 seconds in all, which leaves room after the retry at
  // 10 seconds.
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
