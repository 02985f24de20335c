/*
 * Checks the translated text that explains a failed deletion, first by error code and then by the
 * program holding the file.
 */
#include "core/remove/reasons.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/frame/i18n.h"
#include "core/os/procs.h"
#include "support/temp_env.h"

using kv::translate;
using kv::remove::delete_failure_reason;

TEST(FailureReason, ByTheErrorOfTheFailedCall) {
  kvtest::TempEnv env;
  const std::string file = env.path("f"), dir = env.path("d");
  std::ofstream(file) << "x";
  std::filesystem::create_directories(dir);
  // The path matters as well as the error: with error 0 a folder that still exists gives
  // fail.dirPartly, while a file or a missing path gives del.why.unknown.
  struct Case {
    std::string path;
    int error;
    const char* key;
  } cases[] = {
      {file, ENAMETOOLONG, "fail.longPath"},
      {file, ENOENT, "fail.notFound"},
      {file, ENOTDIR, "fail.notFound"},
      {file, EACCES, "fail.denied"},
      {file, EPERM, "fail.denied"},
      {file, EROFS, "fail.denied"},
      {file, EBUSY, "fail.inUse"},
      {dir, ENOTEMPTY, "fail.dirPartly"},
      {dir, 0, "fail.dirPartly"},
      {file, 0, "del.why.unknown"},
      {file, EIO, "del.why.unknown"},
      {env.path("gone"), 0, "del.why.unknown"},
  };
  for (auto& c : cases)
    EXPECT_EQ(delete_failure_reason(c.path, c.error), translate(c.key)) << c.key << " " << c.error;
}

TEST(FailureReason, NamesTheProgramsThatHoldTheFile) {
  kvtest::TempEnv env;
  const std::string file = env.path("held");
  std::ofstream(file) << "x";
  pid_t child = ::fork();
  // The shell's exec replaces it with sleep, so the holder is named sleep and has the pid that is
  // killed later.
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec sleep 60 < '" + file + "'").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child may not have opened the file yet when fork returns, so this polls for about two
  // seconds at most.
  for (int i = 0; i < 100 && kv::os::holder_pids(file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must be asked before the kill, while sleep still holds the file.
  std::string why = delete_failure_reason(file, ETXTBSY);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(why, translate("fail.inUseBy", {{"apps", "sleep"}}));
}
