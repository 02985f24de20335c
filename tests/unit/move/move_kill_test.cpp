// A move or move back killed with SIGKILL inside each of its stages, then started again as it
// is, with the far drive detached, with the link at the old place removed, or with the link
// replaced by an empty folder: the folder stays whole in one place, no result claims what the
// disk does not show, a run whose check was recorded is never undone, and the next start with
// everything in place puts the rest right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "core/move/move_job.h"
#include "core/move/move_journal.h"
#include "core/move/move_recovery.h"
#include "core/move/volumes.h"
#include "core/os/test_fault.h"
#include "support/temp_env.h"
#include "unit/move/move_support.h"

namespace fs = std::filesystem;
using namespace kv::move;

namespace {

// The test program started again as the child that runs one move and is killed in it. The kill
// point is a step ("checked+saved") or the n-th system call of a kind ("unlink#5").
int run_as_child() {
  const char* mode = std::getenv("KV_MOVE_CHILD");
  if (!mode) return 0;
  std::string kill_at = std::getenv("KV_MOVE_KILL_AT");
  std::string a = std::getenv("KV_MOVE_A");
  std::string b = std::getenv("KV_MOVE_B");
  static std::atomic<int> calls{0};
  if (auto hash = kill_at.find('#'); hash != std::string::npos) {
    std::string call = kill_at.substr(0, hash);
    int n = std::stoi(kill_at.substr(hash + 1));
    std::string journal = journal_path();
    kv::os::set_fault(call, [n, journal](const std::string& path) {
      if (path != journal && ++calls == n) ::raise(SIGKILL);
      return 0;
    });
  } else {
    kv::os::set_fault("move:" + kill_at, [](const std::string&) {
      ::raise(SIGKILL);
      return 0;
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

// How the machine looks at the next start.
enum class Restart { AsItWas, FarDetached, LinkRemoved, LinkIsEmptyFolder };
const char* restart_name(Restart r) {
  switch (r) {
    case Restart::AsItWas:
      return "as it was";
    case Restart::FarDetached:
      return "far drive detached";
    case Restart::LinkRemoved:
      return "link removed";
    case Restart::LinkIsEmptyFolder:
      return "link replaced by an empty folder";
  }
  return "";
}
const Restart kRestarts[] = {Restart::AsItWas, Restart::FarDetached, Restart::LinkRemoved,
                             Restart::LinkIsEmptyFolder};

// The folder every scene starts from, made once: enough files that a deletion can be cut at its
// start, its middle and its end. Scenes copy it with everything a copy must keep.
struct Template {
  kvtest::TempEnv env;
  std::string dir = env.path("template");
  std::string manifest;
  Template() {
    kvtest::make_rich_tree(dir, "4M");
    std::filesystem::create_directories(dir + "/many");
    for (int i = 0; i < 30; ++i)
      kvtest::write_file(dir + "/many/f" + std::to_string(i), std::string(100 + i, 'a' + i % 26));
    manifest = kvtest::manifest(dir);
  }
};

// A home folder and a far drive that can be detached. The home is a tmpfs too, so that putting
// a copy on disk flushes nothing of the machine's other work.
struct Scene {
  kvtest::TempEnv env;
  kvtest::Tmpfs home{env.path("home"), "128m"};
  kvtest::Volume far{env.path("store"), env.path("far"), "128m"};
  std::string src = env.path("home/Data");
  std::string dst = env.path("far") + "/Korvantel moved folders/Data";
  std::string before;
  explicit Scene(const Template& t) : before(t.manifest) {
    kvtest::sh("cp -a " + kvtest::quoted(t.dir) + " " + kvtest::quoted(src));
  }
  // Puts the old place in the state the restart asks for (its far drive stays as it is); false
  // when that state is the one it is in already.
  bool arrange(Restart how, const std::string& place) {
    bool link = fs::is_symlink(place);
    bool missing = !link && !fs::exists(fs::symlink_status(place));
    switch (how) {
      case Restart::AsItWas:
        return true;
      case Restart::FarDetached:
        far.detach();
        return true;
      case Restart::LinkRemoved:
        if (link) fs::remove(place);
        return link;
      case Restart::LinkIsEmptyFolder:
        if (link) fs::remove(place);
        if (link || missing) fs::create_directory(place);
        return link || missing;
    }
    return false;
  }
  // What a finished move leaves: the folder at the destination, the link, and its record.
  void moved() {
    fs::create_directories(fs::path(dst).parent_path());
    kvtest::sh("mv " + kvtest::quoted(src) + " " + kvtest::quoted(dst));
    ASSERT_TRUE(make_junction(src, dst));
    record_move(src, dst, 1, "moved");
  }
  bool whole(const std::vector<std::string>& places) const {
    for (const auto& p : places)
      if (!p.empty() && kvtest::manifest(p) == before) return true;
    return false;
  }
};

std::optional<MoveJournal> journal_now() {
  auto j = load_journal();
  return j ? *j : std::nullopt;
}

bool has(const MoveResult& r, const char* text) {
  return r.message.find(text) != std::string::npos;
}

// The start after the first one, with everything in place again: a first start that could not
// put the run right kept its record and said so, the folder is whole in one of its places, and
// now nothing is left to do.
void start_again(Scene& s, const MoveResult& first, const std::vector<std::string>& places) {
  if (!first.ok) {
    EXPECT_TRUE(has(first, "could not be put right yet")) << first.message;
    EXPECT_TRUE(journal_now()) << "a run that was not put right lost its record";
  }
  ASSERT_TRUE(s.far.attach());
  EXPECT_TRUE(s.whole(places)) << first.message;
  auto second = recover_interrupted_move();
  if (!first.ok) {
    ASSERT_TRUE(second) << "nothing finished the run";
    EXPECT_TRUE(second->ok) << second->message;
  } else {
    EXPECT_FALSE(second) << second->message;
  }
  EXPECT_FALSE(journal_now());
}

TEST(MoveKill, InterruptedMoveIsWholeAndPutRightAtTheNextStart) {
  (void)child_ran;
  const char* points[] = {
      "copy#2",        "verify",       "compare#3", "aside",        "aside+saved",
      "placed",        "placed+saved", "linked",    "linked+saved", "checked",
      "checked+saved", "unlink#1",     "unlink#17", "unlink#36",
  };
  const Template t;
  ASSERT_EQ(t.manifest.find("(no folder"), std::string::npos);
  for (const char* point : points) {
    for (Restart how : kRestarts) {
      SCOPED_TRACE(std::string(point) + ", " + restart_name(how));
      Scene s(t);
      ASSERT_TRUE(s.home.ok() && s.far.ok()) << s.home.why() << "; " << s.far.why();
      int status = run_child("move", point, s.src, s.dst);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      auto j = journal_now();
      ASSERT_TRUE(j);
      const bool checked = j->step == "checked";
      const std::vector<std::string> places{s.src, s.dst, j->aside, j->temp};
      if (!s.arrange(how, s.src)) continue;  // the same start as the one left as it was

      auto first = recover_interrupted_move();
      ASSERT_TRUE(first);
      const bool moved = has(*first, "was finished"), undone = has(*first, "was undone");
      if (first->ok) {
        ASSERT_TRUE(moved || undone) << first->message;
        EXPECT_FALSE(checked && undone) << "a checked move was undone: " << first->message;
        EXPECT_FALSE(journal_now());
        if (moved) {
          EXPECT_EQ(junction_target(s.src), s.dst);
          EXPECT_TRUE(s.whole({s.dst}));
        } else {
          EXPECT_FALSE(fs::is_symlink(s.src));
          EXPECT_TRUE(s.whole({s.src}));
        }
      }
      start_again(s, *first, places);
      if (fs::is_symlink(s.src)) {
        EXPECT_EQ(junction_target(s.src), s.dst);
        EXPECT_TRUE(s.whole({s.dst}));
        EXPECT_FALSE(fs::exists(j->aside));
      } else {
        EXPECT_FALSE(checked) << "a checked move was undone";
        EXPECT_TRUE(s.whole({s.src}));
        EXPECT_FALSE(fs::exists(j->aside));
        // A copy the first start could not reach stays for the user, and that start said so.
        if (!has(*first, "could not be reached")) {
          EXPECT_FALSE(fs::exists(s.dst));
          EXPECT_FALSE(fs::exists(j->temp));
        }
      }
    }
  }
}

TEST(MoveKill, InterruptedMoveBackIsWholeAndPutRightAtTheNextStart) {
  const char* points[] = {"copy#2",       "compare#3", "checked",  "checked+saved", "placed",
                          "placed+saved", "delete",    "unlink#6", "unlink#30"};
  const Template t;
  for (const char* point : points) {
    for (Restart how : kRestarts) {
      SCOPED_TRACE(std::string(point) + ", " + restart_name(how));
      Scene s(t);
      ASSERT_TRUE(s.home.ok() && s.far.ok()) << s.home.why() << "; " << s.far.why();
      s.moved();
      int status = run_child("back", point, s.src, "");
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      auto j = journal_now();
      ASSERT_TRUE(j);
      const bool checked = j->step != "copy";
      const std::vector<std::string> places{s.src, s.dst, j->temp};
      if (!s.arrange(how, s.src)) continue;

      auto first = recover_interrupted_move();
      ASSERT_TRUE(first);
      if (first->ok) {
        const bool back = has(*first, "was finished"), undone = has(*first, "was undone");
        ASSERT_TRUE(back || undone) << first->message;
        EXPECT_FALSE(checked && undone) << "a checked move back was undone: " << first->message;
        EXPECT_FALSE(journal_now());
        if (back) {
          EXPECT_FALSE(fs::is_symlink(s.src));
          EXPECT_TRUE(s.whole({s.src}));
        } else {
          EXPECT_EQ(junction_target(s.src), s.dst);
        }
      }
      start_again(s, *first, places);
      EXPECT_FALSE(fs::exists(j->temp));
      if (fs::is_symlink(s.src)) {
        EXPECT_FALSE(checked) << "a checked move back was undone";
        EXPECT_EQ(junction_target(s.src), s.dst);
        EXPECT_TRUE(s.whole({s.dst}));
      } else {
        EXPECT_TRUE(s.whole({s.src}));
        EXPECT_FALSE(fs::exists(s.dst));
      }
    }
  }
}

}  // namespace
