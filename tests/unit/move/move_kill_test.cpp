// A move or move back killed with SIGKILL at each of its steps: the folder stays whole at one
// of its two places, and the next start names where and puts the rest right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "core/move/move_job.h"
#include "core/move/move_journal.h"
#include "core/move/volumes.h"
#include "core/os/move_io.h"
#include "support/temp_env.h"
#include "unit/move/move_support.h"

namespace fs = std::filesystem;
using namespace kv::move;

namespace {

// The test program started again as the child that runs one move and is killed in it.
int run_as_child() {
  const char* mode = std::getenv("KV_MOVE_CHILD");
  if (!mode) return 0;
  std::string kill_at = std::getenv("KV_MOVE_KILL_AT");
  std::string a = std::getenv("KV_MOVE_A");
  std::string b = std::getenv("KV_MOVE_B");
  static std::atomic<int> calls{0};
  if (kill_at == "copy" || kill_at == "delete") {
    // In the middle: after a few files were copied, or a few removed.
    kv::os::set_move_fault([kill_at](const char* call, const std::string&) {
      if (std::string_view(call) == (kill_at == "copy" ? "copy" : "unlink") && ++calls == 3)
        ::raise(SIGKILL);
      return 0;
    });
  } else {
    set_step_hook([kill_at](std::string_view step) {
      if (step == kill_at) ::raise(SIGKILL);
    });
  }
  MoveJob job;
  job.running = true;
  if (std::string_view(mode) == "move")
    move_thread_main(a, b, job, nullptr);
  else
    move_back_thread_main(a, job, nullptr, std::nullopt);
  ::_exit(3);  // it ran to its end: the kill point was never reached
}
const int child_ran = run_as_child();

int run_child(const char* mode, const std::string& kill_at, const std::string& a,
              const std::string& b) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KV_MOVE_CHILD", mode, 1);
    ::setenv("KV_MOVE_KILL_AT", kill_at.c_str(), 1);
    ::setenv("KV_MOVE_A", a.c_str(), 1);
    ::setenv("KV_MOVE_B", b.c_str(), 1);
    ::execl("/proc/self/exe", "move-child", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct MoveScene {
  kvtest::TempEnv env;
  kvtest::Tmpfs far{env.path("far"), "256m"};
  std::string src = env.path("home/Data");
  std::string dst = env.path("far") + "/Data";
  std::string before;
  MoveScene() {
    kvtest::make_rich_tree(src);
    before = kvtest::manifest(src);
  }
};

TEST(MoveKill, InterruptedMoveIsWholeAndPutRightAtTheNextStart) {
  (void)child_ran;
  const std::vector<std::pair<std::string, bool>> points = {
      // kill point, whether the next start finishes the move (else it undoes it)
      {"copy", false},    {"verify", false},       {"aside", false},  {"aside+saved", false},
      {"placed", false},  {"placed+saved", false}, {"linked", false}, {"linked+saved", false},
      {"checked", false}, {"checked+saved", true}, {"delete", true},
  };
  for (const auto& [point, finished] : points) {
    SCOPED_TRACE(point);
    MoveScene s;
    if (!s.far.ok()) GTEST_SKIP() << "no tmpfs mount here";
    int status = run_child("move", point, s.src, s.dst);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    bool whole = kvtest::manifest(s.src) == s.before || kvtest::manifest(s.dst) == s.before ||
                 kvtest::manifest(s.src + ".kvq-moving") == s.before;
    EXPECT_TRUE(whole);

    auto r = recover_interrupted_move();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_FALSE(load_journal());
    if (finished) {
      EXPECT_NE(r->message.find("was finished: the folder is now in"), std::string::npos)
          << r->message;
      EXPECT_EQ(junction_target(s.src), s.dst);
      EXPECT_EQ(kvtest::manifest(s.dst), s.before);
      EXPECT_FALSE(fs::exists(s.src + ".kvq-moving"));
    } else {
      EXPECT_NE(r->message.find("was undone: the folder is in its old place"), std::string::npos)
          << r->message;
      EXPECT_FALSE(fs::is_symlink(s.src));
      EXPECT_EQ(kvtest::manifest(s.src), s.before);
      EXPECT_FALSE(fs::exists(s.dst));
      EXPECT_FALSE(fs::exists(s.dst + ".kvq-partial"));
    }
    EXPECT_FALSE(recover_interrupted_move());  // nothing is left to do
  }
}

TEST(MoveKill, InterruptedMoveBackIsWholeAndPutRightAtTheNextStart) {
  const std::vector<std::pair<std::string, bool>> points = {
      {"copy", false},  {"verify", false},      {"unlinked", false}, {"unlinked+saved", false},
      {"placed", true}, {"placed+saved", true}, {"delete", true},
  };
  for (const auto& [point, finished] : points) {
    SCOPED_TRACE(point);
    MoveScene s;
    if (!s.far.ok()) GTEST_SKIP() << "no tmpfs mount here";
    MoveJob job;
    job.running = true;
    move_thread_main(s.src, s.dst, job, nullptr);
    ASSERT_TRUE(job.result()->ok) << job.result()->message;
    int status = run_child("back", point, s.src, "");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    bool whole = kvtest::manifest(s.src) == s.before || kvtest::manifest(s.dst) == s.before ||
                 kvtest::manifest(s.src + ".kvq-back") == s.before;
    EXPECT_TRUE(whole);

    auto r = recover_interrupted_move();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_FALSE(load_journal());
    if (finished) {
      EXPECT_NE(r->message.find("the folder is back in its old place"), std::string::npos)
          << r->message;
      EXPECT_FALSE(fs::is_symlink(s.src));
      EXPECT_EQ(kvtest::manifest(s.src), s.before);
      EXPECT_FALSE(fs::exists(s.dst));
    } else {
      EXPECT_NE(r->message.find("was undone: the folder is still in"), std::string::npos)
          << r->message;
      EXPECT_EQ(junction_target(s.src), s.dst);
      EXPECT_EQ(kvtest::manifest(s.dst), s.before);
      EXPECT_FALSE(fs::exists(s.src + ".kvq-back"));
    }
  }
}

}  // namespace
