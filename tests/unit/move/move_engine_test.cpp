#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/move/move_back.h"
#include "core/move/move_engine.h"
#include "core/move/move_job.h"
#include "core/move/move_journal.h"
#include "core/move/volumes.h"
#include "core/os/move_io.h"
#include "core/remove/history.h"
#include "support/temp_env.h"
#include "unit/move/move_support.h"

namespace fs = std::filesystem;
using namespace kv::move;
using kvtest::manifest;
using kvtest::rsync_diff;
using kvtest::sh;

namespace {

pid_t writer_pid = 0;  // a writer this test started

struct Hooks {
  ~Hooks() {
    set_step_hook({});
    kv::os::set_move_fault({});
  }
};

MoveResult run_move(const std::string& src, const std::string& dst) {
  MoveJob job;
  job.running = true;
  move_thread_main(src, dst, job, nullptr);
  return *job.result();
}

MoveResult run_back(const std::string& link) {
  MoveJob job;
  job.running = true;
  job.back = true;
  move_back_thread_main(link, job, nullptr, std::nullopt);
  return *job.result();
}

TEST(MoveEngine, RoundTripToTmpfsKeepsWhatRsyncCompares) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "256m");
  if (!far.ok()) GTEST_SKIP() << "no tmpfs mount here";
  std::string src = env.path("home/Data");
  kvtest::make_rich_tree(src);
  std::string snap = env.path("snap");
  sh("rsync -aHAX " + kvtest::quoted(src + "/") + " " + kvtest::quoted(snap + "/"));
  ASSERT_EQ(rsync_diff(snap, src), "");

  std::string dst = far.path() + "/Korvantel moved folders/Data";
  auto moved = run_move(src, dst);
  ASSERT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(moved.message, "Moved; a link was left in the old place");
  EXPECT_EQ(rsync_diff(snap, dst), "");
  EXPECT_EQ(junction_target(src), dst);
  EXPECT_FALSE(fs::exists(src + ".kvq-moving"));
  EXPECT_FALSE(fs::exists(dst + ".kvq-partial"));
  EXPECT_LT(std::stoull(sh("stat -c %b " + kvtest::quoted(dst + "/sparse.img"))), 1024u);
  ASSERT_EQ(moved.drives.size(), 2u);
  EXPECT_EQ(moved.drives[1].root, far.path() + "/");

  auto back = run_back(src);
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message, "Moved back to the old place");
  EXPECT_FALSE(fs::is_symlink(src));
  EXPECT_EQ(rsync_diff(snap, src), "");
  EXPECT_FALSE(fs::exists(dst));
  auto h = kv::remove::load_history(kv::remove::history_path());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].kind, "move-back");
  EXPECT_EQ(h[1].kind, "move");
  EXPECT_TRUE(h[1].undone.has_value());

  // Only links this program made move back: a second try finds no open record.
  fs::create_directories(far.path() + "/other");
  fs::create_directory_symlink(far.path() + "/other", env.path("home/foreign"));
  auto refused = run_back(env.path("home/foreign"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "This is not a moved folder (not a link).");
  EXPECT_TRUE(fs::exists(far.path() + "/other"));
}

TEST(MoveEngine, MoveIntoDevShmMatchesAndIsNotMovedBackFromASystemFolder) {
  kvtest::TempEnv env;
  char tmpl[] = "/dev/shm/kvmove-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  std::string shm = tmpl;
  std::string src = env.path("home/Shm");
  kvtest::make_rich_tree(src);
  std::string snap = env.path("snap");
  sh("rsync -aHAX " + kvtest::quoted(src + "/") + " " + kvtest::quoted(snap + "/"));
  auto moved = run_move(src, shm + "/Shm");
  ASSERT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(rsync_diff(snap, shm + "/Shm"), "");
  // /dev is a system place: its content is not deleted on the say-so of a link.
  auto back = run_back(src);
  EXPECT_FALSE(back.ok);
  EXPECT_NE(back.message.find("cannot be moved"), std::string::npos) << back.message;
  EXPECT_EQ(rsync_diff(snap, shm + "/Shm"), "");
  fs::remove_all(shm);
}

TEST(MoveEngine, CancelDuringTheCopyLeavesTheSourceAlone) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "256m");
  if (!far.ok()) GTEST_SKIP() << "no tmpfs mount here";
  Hooks hooks;
  std::string src = env.path("home/Data");
  kvtest::make_rich_tree(src);
  std::string before = manifest(src);
  MoveJob job;
  job.running = true;
  set_step_hook([&job](std::string_view step) {
    if (step == "copy") job.progress.cancel = true;
  });
  move_thread_main(src, far.path() + "/Data", job, nullptr);
  EXPECT_EQ(job.result()->message, "Cancelled; nothing changed in the original folder.");
  EXPECT_EQ(manifest(src), before);
  EXPECT_FALSE(fs::exists(far.path() + "/Data.kvq-partial"));
  EXPECT_FALSE(fs::exists(far.path() + "/Data"));
  EXPECT_FALSE(load_journal());
}

TEST(MoveEngine, RemovalDoesNotFollowAFolderSwappedForALink) {
  kvtest::TempEnv env;
  std::string root = env.path("aside");
  fs::create_directories(root + "/sub");
  kvtest::write_file(root + "/sub/f", "data");
  kvtest::write_file(root + "/top", "top");
  auto listing = list_move_files(root);
  ASSERT_TRUE(listing);
  // The listed folder goes elsewhere and a link to another place with a second name of the same
  // file takes its name.
  fs::rename(root + "/sub", env.path("moved-sub"));
  fs::create_directories(env.path("elsewhere"));
  fs::create_hard_link(env.path("moved-sub/f"), env.path("elsewhere/f"));
  fs::create_directory_symlink(env.path("elsewhere"), root + "/sub");
  auto left = remove_listed(root, *listing);
  EXPECT_TRUE(fs::exists(env.path("elsewhere/f")));
  EXPECT_FALSE(fs::exists(root + "/top"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], root + "/sub");
}

struct FaultCase {
  const char* name;
  std::function<void(kvtest::TempEnv&, const std::string& src, const std::string& dst)> arrange;
  bool ok;
  std::string message;   // a part of the result's message
  bool source_in_place;  // else the data is at the destination
};

TEST(MoveEngine, FaultsKeepTheDataWhole) {
  const std::vector<FaultCase> cases = {
      {"disk fills after the precheck",
       [](kvtest::TempEnv&, const std::string&, const std::string& dst) {
         std::string mnt = dst.substr(0, dst.find_last_of('/'));
         set_step_hook([mnt](std::string_view step) {
           if (step != "copy") return;
           auto free = free_space_of(mnt).value_or(0);
           sh("fallocate -l " + std::to_string(free - 65536) + " " +
              kvtest::quoted(mnt + "/filler"));
         });
       },
       false, "No space left on device", true},
      {"a read fails",
       [](kvtest::TempEnv&, const std::string&, const std::string&) {
         kv::os::set_move_fault([](const char* call, const std::string& p) {
           return std::string_view(call) == "read" && p.ends_with("b.bin") ? EIO : 0;
         });
       },
       false, "Copying \"private/deep/b.bin\" failed: Input/output error (os error 5)", true},
      {"the target appears meanwhile",
       [](kvtest::TempEnv&, const std::string&, const std::string& dst) {
         set_step_hook([dst](std::string_view step) {
           if (step == "placed") {
             fs::create_directories(dst);
             kvtest::write_file(dst + "/theirs", "keep me");
           }
         });
       },
       false, "everything was put back as it was", true},
      {"a program writes into it",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         set_step_hook([src](std::string_view step) {
           if (step != "verify") return;
           pid_t pid = ::fork();
           if (pid == 0) {
             ::execl("/bin/sh", "sh", "-c", ("exec sleep 30 >>'" + src + "/a.txt'").c_str(),
                     nullptr);
             ::_exit(127);
           }
           writer_pid = pid;
           for (int i = 0; i < 100 && sh("lsof -t " + kvtest::quoted(src + "/a.txt")).empty(); ++i)
             ::usleep(20000);
         });
       },
       false, "These files are in use by other programs: ", true},
      {"a file is added during the copy",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         set_step_hook([src](std::string_view step) {
           if (step == "verify") kvtest::write_file(src + "/new.txt", "late");
         });
       },
       true, "Moved, but 1 file in the old place could not be deleted", false},
      {"a file cannot be deleted",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         sh("chattr +i " + kvtest::quoted(src + "/a.txt"));
       },
       true, "could not be deleted", false},
      {"the link cannot be listed",
       [](kvtest::TempEnv&, const std::string&, const std::string&) {
         kv::os::set_move_fault(
             [](const char* call, const std::string&) { return std::string_view(call) == "list"; });
       },
       false, "The link cannot be read after creating it; everything was put back as it was.",
       true},
      {"putting it back fails too",
       [](kvtest::TempEnv&, const std::string& src, const std::string& dst) {
         kv::os::set_move_fault([src, dst](const char* call, const std::string& p) {
           return std::string_view(call) == "rename" &&
                          (p == dst + ".kvq-partial" || p == src + ".kvq-moving")
                      ? EIO
                      : 0;
         });
       },
       false, "the folder is complete in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempEnv env;
    kvtest::Tmpfs far(env.path("far"), "256m");
    if (!far.ok()) GTEST_SKIP() << "no tmpfs mount here";
    Hooks hooks;
    std::string src = env.path("home/Data");
    kvtest::make_rich_tree(src);
    std::string before = manifest(src);
    std::string dst = far.path() + "/Data";
    c.arrange(env, src, dst);
    auto r = run_move(src, dst);
    set_step_hook({});
    kv::os::set_move_fault({});
    EXPECT_EQ(r.ok, c.ok) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    std::string where = c.source_in_place ? src : dst;
    if (!c.source_in_place) {
      EXPECT_EQ(junction_target(src), dst);
    }
    if (std::string(c.name) == "putting it back fails too") where = src + ".kvq-moving";
    EXPECT_EQ(manifest(where), before);
    if (std::string(c.name) == "putting it back fails too") {
      // Its record stays for the next start, and no other move may overwrite it.
      fs::create_directories(env.path("home/Other"));
      kvtest::write_file(env.path("home/Other/x"), "x");
      auto next = run_move(env.path("home/Other"), far.path() + "/Other");
      EXPECT_NE(next.message.find("is not put right yet"), std::string::npos) << next.message;
      EXPECT_TRUE(load_journal());
    }
    EXPECT_FALSE(fs::exists(dst + ".kvq-partial"));
    if (std::string(c.name) == "the target appears meanwhile") {
      EXPECT_EQ(sh("cat " + kvtest::quoted(dst + "/theirs")), "keep me");
    }
    if (std::string(c.name) == "a file is added during the copy") {
      EXPECT_EQ(sh("cat " + kvtest::quoted(src + ".kvq-moving/new.txt")), "late");
    }
    sh("chattr -i " + kvtest::quoted(src + ".kvq-moving/a.txt") + " " +
       kvtest::quoted(src + "/a.txt"));
    if (writer_pid > 0) {
      ::kill(writer_pid, SIGKILL);
      ::waitpid(writer_pid, nullptr, 0);
      writer_pid = 0;
    }
  }
}

}  // namespace
