/*
 * Moves folders to other file systems and back, then checks what lies on the disk, what the
 * journal holds and what message the user gets. run_move and run_back call the thread bodies in
 * the test's own thread, so the result is there when they return. Failures come from named fault
 * hooks: the code under test calls them with a path, and they answer 0 to go on or an error number
 * to fail, and may change the disk at that moment. The table-driven fault tests clear the hooks
 * before they judge the outcome. Staging folders are found by ".kvq-" in their names: a partial
 * copy beside the destination, a moving or back copy beside the old place.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/history/history.h"
#include "core/move/move_back.h"
#include "core/move/move_engine.h"
#include "core/move/move_job.h"
#include "core/move/move_journal.h"
#include "core/move/move_recovery.h"
#include "core/move/volumes.h"
#include "core/os/file_copy.h"
#include "core/os/links.h"
#include "core/os/test_fault.h"
#include "support/temp_env.h"
#include "unit/move/move_support.h"

namespace fs = std::filesystem;
using namespace kv::move;
using kvtest::manifest;
using kvtest::rsync_diff;
using kvtest::sh;

namespace {

// Set by a hook in FaultsKeepTheDataWhole and put back to 0 by that test's loop once the process
// is killed and reaped; 0 means there is no writer to stop.
pid_t writer_pid = 0;  // a writer this test started

using Hooks = kv::os::FaultScope;

// Takes the part of whoever normally starts the thread: it marks the job as running, then runs the
// body to its end. The result is dereferenced unchecked, so the body has to store one on failure
// too.
MoveResult run_move(const std::string& src, const std::string& dst) {
  MoveJob job;
  job.running = true;
  move_thread_main(src, dst, job, nullptr);
  return *job.result();
}

// Passes no destination: the way back has to be found from the link and from what the program
// recorded about the move.
MoveResult run_back(const std::string& link) {
  MoveJob job;
  job.running = true;
  job.back = true;
  move_back_thread_main(link, job, nullptr, std::nullopt);
  return *job.result();
}

// The staging names (".kvq-…") that lie in a folder.
std::vector<std::string> staged(const std::string& dir) {
  // The tag is searched for anywhere in the name, because staging names begin with the folder's
  // own name, as in "Data.kvq-partial-1". The order is that of the directory, so callers compare
  // with an empty list or search by tag.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".kvq-") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// With no match it returns a path ending in "/(none)", which tests compare with literally to show
// that nothing is left. For an empty "home" folder the answer is "home/(none)".
std::string staged_path(const std::string& dir, const std::string& tag) {
  for (const auto& n : staged(dir))
    if (n.find(tag) != std::string::npos) return dir + "/" + n;
  return dir + "/(none)";
}

// Two levels have to agree: the load must succeed and must find no record. A journal that is there
// but unreadable gives false, so it can't pass for a clean end.
bool no_journal() {
  auto j = load_journal();
  return j && !*j;
}

TEST(MoveEngine, RoundTripToTmpfsKeepsWhatRsyncCompares) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "256m");
  ASSERT_TRUE(far.ok()) << far.why();
  std::string src = env.path("home/Data");
  kvtest::make_rich_tree(src);
  std::string snap = env.path("snap");
  // The slashes at the end make rsync copy the content of the folder instead of the folder itself,
  // so snap and src have the same layout.
  sh("rsync -aHAX " + kvtest::quoted(src + "/") + " " + kvtest::quoted(snap + "/"));
  // Proves the snapshot equal before anything moves; otherwise a flaw in the snapshot would look
  // like damage done by the move.
  ASSERT_EQ(rsync_diff(snap, src), "");

  // The folder between the mount and "Data" does not exist yet, so the move has to create the
  // parent of its destination.
  std::string dst = far.path() + "/Korvantel moved folders/Data";
  auto moved = run_move(src, dst);
  ASSERT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(moved.message, "Moved; a link was left in the old place");
  EXPECT_EQ(rsync_diff(snap, dst), "");
  EXPECT_EQ(junction_target(src), dst);
  EXPECT_EQ(staged(env.path("home")), std::vector<std::string>{});
  EXPECT_EQ(staged(far.path() + "/Korvantel moved folders"), std::vector<std::string>{});
  // stat counts blocks of 512 bytes, so fewer than 1024 blocks means less than 512 KiB on disk:
  // the holes of the sparse file were kept and not filled with zeros.
  EXPECT_LT(std::stoull(sh("stat -c %b " + kvtest::quoted(dst + "/sparse.img"))), 1024u);
  ASSERT_EQ(moved.drives.size(), 2u);
  EXPECT_EQ(moved.drives[1].root, far.path() + "/");

  auto back = run_back(src);
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message, "Moved back to the old place");
  EXPECT_FALSE(fs::is_symlink(src));
  EXPECT_EQ(rsync_diff(snap, src), "");
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(staged(env.path("home")), std::vector<std::string>{});
  auto h = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(h.size(), 2u);
  // The history lists the newest entry first, so the move back is at 0 and the move it reversed is
  // at 1, now marked as undone.
  EXPECT_EQ(h[0].kind, "move-back");
  EXPECT_EQ(h[1].kind, "move");
  EXPECT_TRUE(h[1].undone.has_value());

  // Only links this program made move back: a second try finds no open record.
  fs::create_directories(far.path() + "/other");
  fs::create_directory_symlink(far.path() + "/other", env.path("home/foreign"));
  auto refused = run_back(env.path("home/foreign"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "This is not a moved folder (not a link).");
  // A finished move back deletes the far folder, so a link wrongly accepted here would cost its
  // owner the target.
  EXPECT_TRUE(fs::exists(far.path() + "/other"));
}

TEST(MoveEngine, MoveIntoDevShmMatchesAndIsNotMovedBackFromASystemFolder) {
  kvtest::TempEnv env;
  // A writable array and not a string literal, because mkdtemp writes the chosen name over the X
  // characters.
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
  // The refusal has to come before any deletion: the far copy is by now the one place that holds
  // the data.
  EXPECT_EQ(rsync_diff(snap, shm + "/Shm"), "");
  // This folder was not made under the test's own environment, so it is removed by hand.
  fs::remove_all(shm);
}

TEST(MoveEngine, CancelDuringTheCopyLeavesTheSourceAlone) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "256m");
  ASSERT_TRUE(far.ok()) << far.why();
  Hooks hooks;
  std::string src = env.path("home/Data");
  kvtest::make_rich_tree(src);
  std::string before = manifest(src);
  // The job is built here instead of in run_move because the hook needs to reach its cancel flag
  // while the move runs.
  MoveJob job;
  job.running = true;
  // Returning 0 means the copy step itself does not fail. What ends the move is the flag, so this
  // exercises the cancel path and not the error path.
  hooks.set("move:copy", [&job](const std::string&) {
    job.progress.cancel = true;
    return 0;
  });
  move_thread_main(src, far.path() + "/Data", job, nullptr);
  EXPECT_EQ(job.result()->message, "Cancelled; nothing changed in the original folder.");
  EXPECT_EQ(manifest(src), before);
  EXPECT_EQ(staged(far.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(far.path() + "/Data"));
  EXPECT_TRUE(no_journal());
}

TEST(MoveEngine, RemovalDoesNotFollowAFolderSwappedForALink) {
  kvtest::TempEnv env;
  std::string root = env.path("aside");
  fs::create_directories(root + "/sub");
  kvtest::write_file(root + "/sub/f", "data");
  kvtest::write_file(root + "/top", "top");
  // The listing is taken before the swap, so it still describes "sub" as a real folder with "f" in
  // it.
  auto listing = list_move_files(root);
  ASSERT_TRUE(listing);
  // The listed folder goes elsewhere and a link to another place with a second name of the same
  // file takes its name.
  fs::rename(root + "/sub", env.path("moved-sub"));
  fs::create_directories(env.path("elsewhere"));
  // The hard link makes elsewhere/f the same inode as the listed file. A check of the file's
  // identity alone would accept it; what gives the swap away is that "sub" on the path is now a
  // link.
  fs::create_hard_link(env.path("moved-sub/f"), env.path("elsewhere/f"));
  fs::create_directory_symlink(env.path("elsewhere"), root + "/sub");
  // Returns the paths it could not remove. "top" still matches the listing and goes; "sub" is
  // reported once, as the folder, with no separate entry for the "f" below it.
  auto left = remove_listed(root, *listing);
  EXPECT_TRUE(fs::exists(env.path("elsewhere/f")));
  EXPECT_FALSE(fs::exists(root + "/top"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], root + "/sub");
}

// One way a move can go wrong, with the expected outcome. "ok" and "source_in_place" are separate
// because a move can succeed and still leave something undeleted in the old place.
struct FaultCase {
  const char* name;
  // Runs before the move. It either changes the tree at once or sets a hook that fires in the
  // middle of the run, so such hooks capture their paths by value: the parameters belong to a call
  // that has returned by then.
  std::function<void(kvtest::TempEnv&, const std::string& src, const std::string& dst)> arrange;
  bool ok;
  std::string message;   // a part of the result's message
  bool source_in_place;  // else the data is at the destination
};

TEST(MoveEngine, FaultsKeepTheDataWhole) {
  const std::vector<FaultCase> cases = {
      {"disk fills after the precheck",
       [](kvtest::TempEnv&, const std::string&, const std::string& dst) {
         // Cuts off the last part of the path: ".../far/Data" gives ".../far", the root of the
         // mount.
         std::string mnt = dst.substr(0, dst.find_last_of('/'));
         kv::os::set_fault("move:copy", [mnt](const std::string&) {
           // Measured inside the hook, when the precheck has already passed. The filler leaves
           // 65536 bytes (64 KiB), so the copy starts and then runs out of room.
           auto free = free_space_of(mnt).value_or(0);
           sh("fallocate -l " + std::to_string(free - 65536) + " " +
              kvtest::quoted(mnt + "/filler"));
           return 0;
         });
       },
       false, "No space left on device", true},
      {"a read fails",
       [](kvtest::TempEnv&, const std::string&, const std::string&) {
         // Picks its victim by the end of the path, so other files are read normally. The returned
         // EIO is what the message shows as "os error 5".
         kv::os::set_fault("read",
                           [](const std::string& p) { return p.ends_with("b.bin") ? EIO : 0; });
       },
       false, "Copying \"private/deep/b.bin\" failed: Input/output error (os error 5)", true},
      {"the target appears meanwhile",
       [](kvtest::TempEnv&, const std::string&, const std::string& dst) {
         // Another program's folder takes the destination's name while the move is under way. The
         // move has to give up its own copy and leave that folder alone; "theirs" is read back at
         // the end of the loop.
         kv::os::set_fault("move:placed", [dst](const std::string&) {
           fs::create_directories(dst);
           kvtest::write_file(dst + "/theirs", "keep me");
           return 0;
         });
       },
       false, "everything was put back as it was", true},
      {"a program writes into it",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         kv::os::set_fault("move:verify", [src](const std::string&) {
           // The shell's exec turns it into sleep under the same process id, with the file still
           // open for appending, so killing that id closes the file. Nothing is written, so the
           // manifest stays the same.
           pid_t pid = ::fork();
           if (pid == 0) {
             ::execl("/bin/sh", "sh", "-c", ("exec sleep 30 >>'" + src + "/a.txt'").c_str(),
                     nullptr);
             ::_exit(127);
           }
           writer_pid = pid;
           // Waits until the child really has the file open, for up to 100 rounds of 20 ms plus
           // the time lsof takes. Without this the move could look for open files before there is
           // one.
           for (int i = 0; i < 100 && sh("lsof -t " + kvtest::quoted(src + "/a.txt")).empty(); ++i)
             ::usleep(20000);
           return 0;
         });
       },
       false, "These files are in use by other programs: ", true},
      {"a file is added during the copy",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         // By this step the copy has been made, so the new file is not in it. The move still
         // succeeds, but it may delete just what it copied, and "new.txt" stays in the folder set
         // aside.
         kv::os::set_fault("move:verify", [src](const std::string&) {
           kvtest::write_file(src + "/new.txt", "late");
           return 0;
         });
       },
       true, "Moved, but 1 file in the old place could not be deleted", false},
      {"a file cannot be deleted",
       [](kvtest::TempEnv&, const std::string& src, const std::string&) {
         // The immutable flag makes unlink fail even for root, so the failure comes from the file
         // system and needs no hook.
         sh("chattr +i " + kvtest::quoted(src + "/a.txt"));
       },
       true, "could not be deleted", false},
      {"the link cannot be listed",
       [](kvtest::TempEnv&, const std::string&, const std::string&) {
         kv::os::set_fault("list", [](const std::string&) { return 1; });
       },
       false, "The link cannot be read after creating it; everything was put back as it was.",
       true},
      {"putting it back fails too",
       [](kvtest::TempEnv&, const std::string& src, const std::string& dst) {
         // The hook judges the path being renamed. Setting the source aside has the plain name
         // "Data" and passes; putting the copy in place and renaming the source back both start
         // from a staging name and fail. The original therefore ends up whole under its
         // ".kvq-moving-" name.
         kv::os::set_fault("rename", [](const std::string& p) {
           return p.find(".kvq-partial-") != p.npos || p.find(".kvq-moving-") != p.npos ? EIO : 0;
         });
       },
       false, "the folder is complete in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempEnv env;
    kvtest::Tmpfs far(env.path("far"), "256m");
    ASSERT_TRUE(far.ok()) << far.why();
    Hooks hooks;
    std::string src = env.path("home/Data");
    kvtest::make_rich_tree(src, "4M");
    std::string before = manifest(src);
    std::string dst = far.path() + "/Data";
    c.arrange(env, src, dst);
    auto r = run_move(src, dst);
    // Cleared before the checks, so that the second move further down is refused because of the
    // journal and not because of a hook still in force.
    kv::os::clear_faults();
    EXPECT_EQ(r.ok, c.ok) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // The complete tree is expected at the source or the destination, except when putting it back
    // failed too: then it is under the staging name found below.
    std::string where = c.source_in_place ? src : dst;
    if (!c.source_in_place) {
      EXPECT_EQ(junction_target(src), dst);
    }
    const std::string moving = staged_path(env.path("home"), ".kvq-moving-");
    if (std::string(c.name) == "putting it back fails too") where = moving;
    EXPECT_EQ(manifest(where), before);
    if (std::string(c.name) == "putting it back fails too") {
      // Its record stays for the next start, and no other move may overwrite it.
      fs::create_directories(env.path("home/Other"));
      kvtest::write_file(env.path("home/Other/x"), "x");
      auto next = run_move(env.path("home/Other"), far.path() + "/Other");
      EXPECT_NE(next.message.find("is not put right yet"), std::string::npos) << next.message;
      EXPECT_FALSE(no_journal());
    }
    // Holds after success and failure alike: no half-made copy may keep taking up room on the far
    // drive.
    EXPECT_EQ(staged_path(far.path(), ".kvq-partial-"), far.path() + "/(none)");
    if (std::string(c.name) == "the target appears meanwhile") {
      EXPECT_EQ(sh("cat " + kvtest::quoted(dst + "/theirs")), "keep me");
    }
    if (std::string(c.name) == "a file is added during the copy") {
      EXPECT_EQ(sh("cat " + kvtest::quoted(moving + "/new.txt")), "late");
    }
    // An immutable file would also block the removal of the temporary folder. It may lie under
    // either name by now, so both are tried, and the complaint about the missing one is ignored.
    sh("chattr -i " + kvtest::quoted(moving + "/a.txt") + " " + kvtest::quoted(src + "/a.txt"));
    // The test for a positive id matters: kill with 0 would signal the whole process group, this
    // test program included.
    if (writer_pid > 0) {
      ::kill(writer_pid, SIGKILL);
      ::waitpid(writer_pid, nullptr, 0);
      writer_pid = 0;
    }
  }
}

// A move back that fails after its check: the checked copy on the old drive goes only while the
// far copy can be reached; otherwise it stays with its record, and the next start with the drive
// attached finishes the move back.
TEST(MoveEngine, MoveBackFaultsAfterTheCheckKeepACompleteCopy) {
  struct Case {
    const char* name;
    const char* call;  // the failing call, on the link or the checked copy
    int error;         // what it fails with (0: it works)
    bool detach;       // the far drive goes as the call is made
    const char* message;
  };
  const Case cases[] = {
      {"the link cannot be removed", "unlink", EPERM, false, "Could not remove the link"},
      {"the link cannot be removed and the far drive goes", "unlink", EPERM, true,
       "Safety check failed"},
      {"the far drive goes as the link is removed", "unlink", 0, true, "Safety check failed"},
      {"the checked copy cannot be put in place", "rename", EIO, false,
       "Could not put the folder back"},
      {"it cannot be put in place and the far drive goes", "rename", EIO, true,
       "Safety check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempEnv env;
    // A Volume and not a Tmpfs, because it has to be detached and attached again with its content
    // kept.
    kvtest::Volume far(env.path("store"), env.path("far"), "128m");
    ASSERT_TRUE(far.ok()) << far.why();
    Hooks hooks;
    std::string src = env.path("home/Data");
    kvtest::make_rich_tree(src, "1M");
    const std::string before = manifest(src);
    const std::string dst = far.path() + "/Data";
    // The move out runs before the hook is set, so the fault can hit the move back alone.
    ASSERT_TRUE(run_move(src, dst).ok);
    // The link itself, or the checked copy itself (not the files inside it, which go through
    // the same calls when the copy is given up).
    kv::os::set_fault(c.call, [&](const std::string& p) {
      // "home/Data.kvq-back-1" has no slash after the tag and counts as the copy itself;
      // "home/Data.kvq-back-1/a.txt" has one and is let through.
      const auto back = p.find(".kvq-back-");
      const bool mine =
          p == src || (back != std::string::npos && p.find('/', back) == std::string::npos);
      // The drive goes before the hook answers, so with error 0 the call itself still works but
      // the far copy is already out of reach afterwards.
      if (mine && c.detach) far.detach();
      return mine ? c.error : 0;
    });
    auto r = run_back(src);
    kv::os::clear_faults();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    const std::string temp = staged_path(env.path("home"), ".kvq-back-");
    // With the far drive still attached the move back is simply given up: the checked copy is
    // deleted, the link is there again and no record remains to act on.
    if (!c.detach) {
      // The far copy was there all along: it stays the one copy, behind its link.
      EXPECT_EQ(junction_target(src), dst);
      EXPECT_EQ(manifest(dst), before);
      EXPECT_EQ(temp, env.path("home/(none)"));
      EXPECT_TRUE(no_journal());
      continue;
    }
    // With the drive gone this copy is the one complete tree within reach, so it must outlive the
    // failure, and the record must stay to say what it is.
    EXPECT_EQ(manifest(temp), before);
    EXPECT_FALSE(no_journal());
    ASSERT_TRUE(far.attach());
    // Recovery goes forward from the checked copy: it becomes the folder at the old place, the far
    // copy is deleted and the record is cleared.
    auto rec = recover_interrupted_move();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->ok) << rec->message;
    EXPECT_FALSE(fs::is_symlink(src));
    EXPECT_EQ(manifest(src), before);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(no_journal());
  }
}

TEST(MoveEngine, ContentCheckReadsOnlyWhatTheFilesHold) {
  kvtest::TempEnv env;
  const uint64_t MiB = 1 << 20;
  std::string a = env.path("image.vdi");
  // 1 GiB apparent, 4 MiB of data in four places (a VM image, a database).
  sh("truncate -s 1G " + kvtest::quoted(a));
  // Writes 1 MiB at 0, 300, 600 and 900 MiB, all inside the 1024 MiB file; notrunc keeps dd from
  // cutting the file short.
  for (int i = 0; i < 4; ++i)
    sh("head -c 1M /dev/urandom | dd of=" + kvtest::quoted(a) +
       " bs=1M seek=" + std::to_string(i * 300) + " conv=notrunc status=none");
  std::string b = env.path("copy.vdi");
  ASSERT_TRUE(kv::os::copy_file_exact(a, b, false));
  auto same = kv::os::compare_content(a, b, true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  // The upper limit of 8 MiB leaves slack over the 4 MiB of data but is far below the 1024 MiB a
  // plain read would take. The lower limit below shows that the data was not skipped.
  EXPECT_LE(same->read_a, 8 * MiB);
  EXPECT_LE(same->read_b, 8 * MiB);
  EXPECT_GE(same->read_a, 4 * MiB);

  struct Case {
    const char* name;
    // A shell command in which the word COPY stands for the quoted path of a fresh copy.
    std::string change;  // applied to the copy
    bool same;
  };
  // Offset 450 MiB lies between the data ending at 301 MiB and that starting at 600, so it is a
  // hole; 450 * 16 blocks of 64K give the same place. Written zeros read like a hole and count as
  // equal. The last case keeps the amount of data but shifts the first MiB by one, so comparing
  // the extents' bytes without their offsets would miss it.
  const std::vector<Case> cases = {
      {"non-zero bytes where the source has a hole",
       "printf x | dd of=COPY bs=1 seek=" + std::to_string(450 * MiB) + " conv=notrunc status=none",
       false},
      {"zeros written where the source has a hole",
       "head -c 64K /dev/zero | dd of=COPY bs=64K seek=" + std::to_string(450 * 16) +
           " conv=notrunc status=none",
       true},
      {"a byte changed in the data",
       "printf y | dd of=COPY bs=1 seek=" + std::to_string(300 * MiB + 5) +
           " conv=notrunc status=none",
       false},
      {"the data moved into a hole",
       "fallocate -p -o 0 -l 1M COPY && head -c 1M " + a + " | dd of=COPY bs=1M seek=1 " +
           "conv=notrunc status=none",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = env.path("case.vdi");
    // Starts from a new copy, so one case's change cannot decide the next case.
    fs::remove(copy);
    ASSERT_TRUE(kv::os::copy_file_exact(a, copy, false));
    std::string cmd = c.change;
    // Repeats until no COPY is left, since the last case names the file twice.
    for (size_t at; (at = cmd.find("COPY")) != std::string::npos;)
      cmd.replace(at, 4, kvtest::quoted(copy));
    // dd is run with status=none, so output here means the change itself went wrong and the case
    // would prove nothing.
    ASSERT_EQ(sh(cmd), "");
    auto r = kv::os::compare_content(a, copy, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->same, c.same) << r->read_a << " " << r->read_b;
    EXPECT_LE(r->read_a, 8 * MiB);
  }
}

TEST(MoveEngine, RoomNeededIsTheSpaceOnDisk) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "200m");
  ASSERT_TRUE(far.ok()) << far.why();
  std::string src = env.path("home/Images");
  fs::create_directories(src);
  // The file claims 1 GiB but holds 4 MiB. Judged by its length it could not go to a 200 MiB
  // drive; judged by its blocks it fits easily.
  sh("truncate -s 1G " + kvtest::quoted(src + "/disk.img") +
     " && head -c 4M /dev/urandom | dd of=" + kvtest::quoted(src + "/disk.img") +
     " bs=1M seek=100 conv=notrunc status=none");
  auto listing = list_move_files(src);
  ASSERT_TRUE(listing);
  // "bytes" is the apparent size, 2^30, and "alloc" the space taken on disk. The room check has to
  // use the second.
  EXPECT_EQ(listing->bytes, uint64_t{1} << 30);
  EXPECT_LT(listing->alloc, uint64_t{8} << 20);
  auto moved = run_move(src, far.path() + "/Images");
  ASSERT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(sh("cmp " + kvtest::quoted(far.path() + "/Images/disk.img") + " " +
               kvtest::quoted(env.path("home/Images/disk.img"))),
            "");
  // What does not fit is refused with the space it takes on disk.
  std::string big = env.path("home/Big");
  fs::create_directories(big);
  // These zeros are written out, not left as a hole, so they take up space on disk. The drive has
  // about 196 of its 200 MiB left, so the refusal also shows that the move wants room beyond the
  // 150 MiB of data.
  sh("head -c 150M /dev/zero > " + kvtest::quoted(big + "/zeros.bin"));
  auto refused = run_move(big, far.path() + "/Big");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("needs 0.1 GB"), std::string::npos) << refused.message;
}

TEST(MoveEngine, SpecialFilesAndMountsInsideRefuseTheMove) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  struct Case {
    const char* name;
    // Returns nothing because ASSERT macros need a void function; a failed one leaves the lambda,
    // not the test.
    std::function<void(const std::string& dir)> arrange;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0); }},
      {"a device",
       [](const std::string& d) {
         ASSERT_EQ(::mknod((d + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = env.path(std::string("home/") + c.name);
    fs::create_directories(src + "/sub");
    kvtest::write_file(src + "/sub/f", "f");
    // The odd file is put one level down, so it is found only if the listing goes into subfolders.
    c.arrange(src + "/sub");
    auto r = run_move(src, far.path() + "/x");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("to be safe this folder is not moved"), std::string::npos)
        << r.message;
    EXPECT_TRUE(fs::exists(src + "/sub/f"));
  }
  // Another file system mounted inside is neither entered nor moved.
  std::string src = env.path("home/WithMount");
  kvtest::Tmpfs inner(src + "/mnt", "1m");
  ASSERT_TRUE(inner.ok()) << inner.why();
  auto r = run_move(src, far.path() + "/y");
  EXPECT_FALSE(r.ok);
  // The message has to name the mount point, so that the user can see what stands in the way.
  EXPECT_NE(r.message.find(src + "/mnt"), std::string::npos) << r.message;
}

// A run's own staging names go on after the tag, as in ".kvq-partial-1", so the bare names used
// here are someone else's. Moving out and back takes the run past all three.
TEST(MoveEngine, StagingNamesOfOthersAreLeftAlone) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  std::string src = env.path("home/Data");
  std::string dst = far.path() + "/Data";
  fs::create_directories(src);
  kvtest::write_file(src + "/f", "mine");
  // What lies at the names an earlier version used, or another program made, is not this run's.
  for (const std::string& p : {dst + ".kvq-partial", src + ".kvq-moving", src + ".kvq-back"}) {
    fs::create_directories(p);
    kvtest::write_file(p + "/keep", "theirs");
  }
  auto moved = run_move(src, dst);
  ASSERT_TRUE(moved.ok) << moved.message;
  auto back = run_back(src);
  ASSERT_TRUE(back.ok) << back.message;
  for (const std::string& p : {dst + ".kvq-partial", src + ".kvq-moving", src + ".kvq-back"})
    EXPECT_EQ(sh("cat " + kvtest::quoted(p + "/keep")), "theirs") << p;
  EXPECT_EQ(sh("cat " + kvtest::quoted(src + "/f")), "mine");
}

TEST(MoveEngine, JournalKeepsExactNamesAndAnUnreadableOneStopsNewMoves) {
  kvtest::TempEnv env;
  // The byte \xe9 alone is not valid UTF-8, so these paths can't go through JSON as plain text
  // without loss.
  MoveJournal j{
      "move", "/home/caf\xe9", "/mnt/b/caf\xe9", "/mnt/b/caf\xe9.kvq-partial-1", "", "copy", 3,
      1,      std::nullopt};
  std::string text = journal_text(j);
  // The path is also kept as hex, two digits a byte: 2f is "/", 686f6d65 "home", 636166 "caf", and
  // e9 the byte that is not UTF-8.
  EXPECT_NE(text.find("\"sourceBytes\": \"2f686f6d652f636166e9\""), std::string::npos) << text;
  auto back = parse_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, j.source);
  EXPECT_EQ(back->temp, j.temp);
  EXPECT_EQ(back->aside, "");
  // A record of an earlier version held each path as a list of byte values.
  auto old = parse_journal(
      R"({"op":"back","source":[47,97,233],"dest":[47,98],"temp":[47,97,46,107],"aside":[],)"
      R"("step":"unlinked","bytes":5,"files":1,"entry":7})");
  ASSERT_TRUE(old);
  // 47, 97 and 233 are "/", "a" and 0xe9, so the odd byte survives this form too.
  EXPECT_EQ(old->source, "/a\xe9");
  EXPECT_EQ(old->entry, 7u);
  // A member named twice is not a record we wrote.
  EXPECT_FALSE(parse_journal(
      R"({"op":"move","source":"/a","dest":"/b","temp":"/b.t","aside":"","step":"copy",)"
      R"("step":"checked"})"));

  kvtest::Tmpfs far(env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  std::string src = env.path("home/Data");
  fs::create_directories(src);
  kvtest::write_file(src + "/f", "f");
  // A record cut off in the middle, as a write that did not finish would leave it.
  kvtest::write_file(journal_path(), "{\"op\": \"move\", \"sou");
  auto r = run_move(src, far.path() + "/Data");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("cannot be read"), std::string::npos) << r.message;
  // The broken record is kept byte for byte: it may be the last trace of a folder in transit, so a
  // new move must not write its own over it.
  EXPECT_EQ(sh("cat " + kvtest::quoted(journal_path())), "{\"op\": \"move\", \"sou");
  EXPECT_FALSE(fs::is_symlink(src));
  auto rec = recover_interrupted_move();
  // Recovery has to return a failed result here, not an empty one, which would mean that there was
  // nothing to put right.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->ok);
  EXPECT_NE(rec->message.find("cannot be read"), std::string::npos) << rec->message;
}

TEST(MoveEngine, MovedFolderOnAnAbsentDriveIsStillAMovedFolder) {
  kvtest::TempEnv env;
  kvtest::Volume far(env.path("store"), env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  std::string src = env.path("home/Data");
  fs::create_directories(src);
  kvtest::write_file(src + "/f", "f");
  std::string dst = far.path() + "/Data";
  auto moved = run_move(src, dst);
  ASSERT_TRUE(moved.ok) << moved.message;
  far.detach();
  // The link's text is read without reaching its target.
  EXPECT_EQ(kv::os::junction_target(src), dst);
  auto r = run_back(src);
  // The failed try must leave the link and its record as they were; the second try succeeds only
  // because of that.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "The moved folder \"" + dst + "\" was not found.");
  ASSERT_TRUE(far.attach());
  auto again = run_back(src);
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(sh("cat " + kvtest::quoted(src + "/f")), "f");
}

TEST(MoveEngine, FolderOfLinksMovesToADiskUnderMediaAndBack) {
  kvtest::TempEnv env;
  kvtest::MediaDisk disk(env.path("disk.img"), "kvdisk");
  ASSERT_TRUE(disk.ok()) << disk.why();
  std::string src = env.path("home/Project");
  kvtest::make_rich_tree(src, "8M");
  std::string snap = env.path("snap");
  sh("rsync -aHAX " + kvtest::quoted(src + "/") + " " + kvtest::quoted(snap + "/"));
  ASSERT_EQ(rsync_diff(snap, src), "");
  std::string dst = disk.path() + "/Korvantel moved folders/Project";
  auto moved = run_move(src, dst);
  ASSERT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(rsync_diff(snap, dst), "");
  // Compared in both directions, so that the verdict does not depend on which side the comparison
  // starts from.
  EXPECT_EQ(rsync_diff(dst, snap), "");
  // Links inside keep working through the link at the old place.
  EXPECT_EQ(sh("cat " + kvtest::quoted(src + "/node_modules/.bin/tool")), "#!/usr/bin/env node\n");
  EXPECT_EQ(sh("cat " + kvtest::quoted(src + "/abs-into")), "alpha\n");
  EXPECT_TRUE(fs::is_directory(src + "/venv/lib64/python3"));
  auto back = run_back(src);
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_FALSE(fs::is_symlink(src));
  EXPECT_EQ(rsync_diff(snap, src), "");
  EXPECT_EQ(rsync_diff(src, snap), "");
  EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
