// The built installer in a private home, and the built program in its helper mode without a
// display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/update/installer.h"
#include "signing.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;

#if defined(KV_SETUP_RUN) && defined(KV_PROGRAM)

namespace {

// Returns the raw wait status of system(), not the exit code: 0 still means success, but an exit
// code of 2 arrives as 2 << 8.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Gives 0 when the file cannot be read. The number tells a file that was replaced by a new one
// from a file written over in place.
ino_t inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Polls up to 400 times at 25 ms, about ten seconds, and looks once more at the end so that a file
// arriving last still counts.
bool wait_for(const std::string& path) {
  for (int i = 0; i < 400 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(path);
}

void script(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(Setup, InstallsForOneUserAndReplacesARunningCopy) {
  kvtest::TempEnv env;
  const std::string home = env.path("home");
  const std::string lib = home + "/.local/lib/korvantel";
  ASSERT_EQ(run("sh '" KV_SETUP_RUN "' /P /UPDATE"), 0);
  EXPECT_TRUE(fs::is_regular_file(lib + "/korvantel"));
  EXPECT_TRUE(fs::is_regular_file(lib + "/uninstall.sh"));
  EXPECT_EQ(fs::read_symlink(home + "/.local/bin/korvantel"), lib + "/korvantel");
  EXPECT_NE(kvtest::slurp(home + "/.local/share/applications/korvantel.desktop")
                .find("Exec=\"" + lib + "/korvantel\""),
            std::string::npos);
  // Running from the installed copy, the update restarts that copy.
  EXPECT_EQ(kv::update::target_program(lib + "/korvantel"), lib + "/korvantel");
  // An unknown option must end with exit code 2, which is 512 in the status that run returns.
  EXPECT_EQ(run("sh '" KV_SETUP_RUN "' --quiet 2>/dev/null"), 2 << 8);

  // The installed program busy in its helper mode, waiting for an installer that waits for us.
  const std::string go = env.path("go");
  // The script plays an installer that blocks until the go file appears, which keeps the helper
  // running while the real installer replaces its program file.
  script(env.path("slow.run"), "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n");
  script(env.path("target"), "touch '" + env.path("restarted") + "'\n");
  pid_t pid = ::fork();
  // The child becomes the installed program. If that fails it leaves through _exit, so it never
  // carries on with the test or runs the parent's cleanup.
  if (pid == 0) {
    ::execl((lib + "/korvantel").c_str(), "korvantel", "--korvantel-update-helper",
            env.path("slow.run").c_str(), env.path("target").c_str(), "--", nullptr);
    ::_exit(127);
  }
  // Gives the child time to get past execl; before that, its exe link would still name the test
  // program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ino_t before = inode(lib + "/korvantel");
  ASSERT_EQ(run("sh '" KV_SETUP_RUN "' /P /UPDATE"), 0);
  // A new inode shows that the file was swapped and not overwritten, which Linux would refuse for
  // a running program.
  EXPECT_NE(inode(lib + "/korvantel"), before);
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  // The kernel adds " (deleted)" to the exe link once the running file has lost its name, so the
  // old process still runs the old copy.
  EXPECT_TRUE(exe.ends_with(" (deleted)")) << exe;
  std::ofstream(go) << "";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The helper does not have to outlive the program it starts, so the restart is waited for
  // separately after the helper has ended.
  EXPECT_TRUE(wait_for(env.path("restarted")));
  // No stray unpacking folders are left beside the program.
  for (auto& e : fs::directory_iterator(home + "/.local/lib"))
    EXPECT_EQ(e.path().filename(), "korvantel");

  ASSERT_EQ(run("sh '" + lib + "/uninstall.sh'"), 0);
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_FALSE(fs::exists(home + "/.local/bin/korvantel"));
}

TEST(Setup, HelperModeOfTheProgramNeedsNoDisplay) {
  kvtest::TempEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  const std::string log = env.path("log");
  // This installer logs its arguments and then fails with 1; the program must be started again all
  // the same.
  script(env.path("setup.run"), "echo \"installer $*\" >> '" + log + "'\nexit 1\n");
  // Each argument gets its own bracketed line, so '/a b' split in two would show. The .done file
  // is made last, so once it exists the log is complete.
  script(env.path("target"),
         "for a in \"$@\"; do echo \"[$a]\"; done >> '" + log + "'\ntouch '" + log + ".done'\n");
  std::string cmd = "'" KV_PROGRAM "' --korvantel-update-helper '" + env.path("setup.run") + "' '" +
                    env.path("target") + "' -- --scan '/a b' 2>/dev/null";
  EXPECT_EQ(run(cmd), 0);
  ASSERT_TRUE(wait_for(log + ".done"));
  // The installer gets its two fixed options. The target gets what followed "--", without the "--"
  // itself and with the blank intact.
  EXPECT_EQ(kvtest::slurp(log), "installer /P /UPDATE\n[--scan]\n[/a b]\n");
  // Helper mode leaves the data folder and the staging folder alone.
  EXPECT_TRUE(fs::is_empty(env.path("kvdata")));
  EXPECT_TRUE(fs::is_empty(env.path("cache")));
}

}  // namespace

#endif
