#include "core/move/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using kv::move::MergePath;

namespace {

void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

MergePath mp(const std::string& p) { return {p, p}; }

kv::remove::ProtectEnv test_env(const std::string& self_dir = "/nonexistent-kv-self") {
  auto env = kv::remove::system_protect_env();
  env.self_dir = self_dir;
  return env;
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_current_language(kv::Language::En); }
  kvtest::TempEnv env;
  std::string dir = env.path("m");
  std::string hist = env.path("kvdata/history.json");
  const std::string body = std::string(300000, 'a') + "tail";
};

TEST_F(Merge, DuplicatesBecomeNamesOfTheKeptFileAndTheMergeIsRecorded) {
  write(dir + "/keep", body);
  for (const char* d : {"/d1", "/sub/d2", "/d3"}) write(dir + d, body);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/d1").c_str(), old, 0);
  std::vector<MergePath> dups = {mp(dir + "/d1"), mp(dir + "/sub/d2"), mp(dir + "/d3")};

  testing::internal::CaptureStderr();
  auto n = kv::move::merge_hardlinks_of(mp(dir + "/keep"), dups, test_env(), hist);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_NE(log.find("[dupes] merged 3 copies into hard links of " + dir + "/keep\n"),
            std::string::npos)
      << log;

  const auto k = stat_of(dir + "/keep");
  EXPECT_EQ(k.st_nlink, 4u);
  for (const auto& d : dups) {
    const auto s = stat_of(d.bytes);
    EXPECT_EQ(s.st_ino, k.st_ino) << d.bytes;
    EXPECT_EQ(s.st_mtim.tv_sec, k.st_mtim.tv_sec);  // every name shows the kept file's time
    EXPECT_EQ(slurp(d.bytes), body);
    EXPECT_FALSE(fs::exists(d.bytes + ".kvq-merge"));
  }

  auto list = kv::remove::load_history(hist);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "merge");
  EXPECT_EQ(list[0].bytes, 3 * body.size());
  EXPECT_EQ(list[0].target, dir + "/keep");
  EXPECT_EQ(list[0].note, "Merged into one copy with \"" + dir + "/keep\"");
  ASSERT_EQ(list[0].items.size(), 3u);
  EXPECT_EQ(list[0].items[1].path, dir + "/sub/d2");
  EXPECT_EQ(list[0].items[1].size, body.size());
  EXPECT_TRUE(list[0].items[1].ok);

  // Merging again finds the names already joined and changes nothing.
  EXPECT_EQ(kv::move::merge_hardlinks_of(mp(dir + "/keep"), dups, test_env(), hist), 3u);
  EXPECT_EQ(stat_of(dir + "/keep").st_nlink, 4u);
}

TEST_F(Merge, EmptyListAndUnreadableKeptSize) {
  auto n = kv::move::merge_hardlinks_of(mp(dir + "/gone"), {}, test_env(), hist);
  EXPECT_EQ(n, 0u);
  auto list = kv::remove::load_history(hist);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].items.empty());
  EXPECT_EQ(list[0].bytes, 0u);
  auto items = kv::move::merge_history_items({"/a", "/b"}, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].size, 0u);
}

// Each case leaves the duplicate exactly as it was: its own inode and its own bytes.
TEST_F(Merge, RefusalsLeaveTheDuplicateIntact) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& keep)> prepare;  // makes the duplicate
    std::string self_dir;
    std::function<std::string(const std::string& dup)> message;
  };
  const std::string shm_dir = "/dev/shm/kv-merge-" + std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"edited since the search (same size)",
       [&](const std::string&) {
         std::string edited = body;
         edited[150000] = 'b';
         write(dir + "/edited", edited);
         return dir + "/edited";
       },
       "",
       [](const std::string& d) {
         return d + " has changed since the search, so it was left as it is";
       }},
      {"other permissions",
       [&](const std::string&) {
         write(dir + "/private", body, 0600);
         return dir + "/private";
       },
       "",
       [](const std::string& d) {
         return d +
                " has another owner, group or permissions than the kept file, so it cannot be "
                "merged";
       }},
      {"other owner",
       [&](const std::string&) {
         write(dir + "/nobody", body);
         if (::chown((dir + "/nobody").c_str(), 65534, 65534) != 0) return std::string();
         return dir + "/nobody";
       },
       "",
       [](const std::string& d) {
         return d +
                " has another owner, group or permissions than the kept file, so it cannot be "
                "merged";
       }},
      {"protected folder",
       [&](const std::string&) {
         write(dir + "/self/copy", body);
         return dir + "/self/copy";
       },
       "self", [](const std::string&) { return kv::translate("block.self"); }},
      {"another file system",
       [&](const std::string&) {
         write(shm_dir + "/copy", body);
         return shm_dir + "/copy";
       },
       "",
       [](const std::string&) {
         return std::string(
             "The two files are not on the same file system, so they cannot be "
             "merged");
       }},
      {"the kept file itself", [&](const std::string& keep) { return keep; }, "",
       [](const std::string&) {
         return std::string("Could not create the link: Invalid argument (os error 22)");
       }},
      {"temporary name taken",
       [&](const std::string&) {
         write(dir + "/taken", body);
         write(dir + "/taken.kvq-merge", "someone else's");
         return dir + "/taken";
       },
       "",
       [&](const std::string& d) {
         return "Could not handle " + d + ": File exists (os error 17)";
       }},
  };
  const std::string keep = dir + "/keep";
  write(keep, body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dup = c.prepare(keep);
    if (dup.empty()) continue;
    const std::string before = slurp(dup);
    const auto st = stat_of(dup);
    const auto env = test_env(c.self_dir.empty() ? "/nonexistent-kv-self" : dir + "/" + c.self_dir);
    auto r = kv::move::merge_one_hardlink(mp(keep), mp(dup), kv::remove::protected_roots(env), env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message(dup));
    EXPECT_EQ(slurp(dup), before);
    EXPECT_EQ(stat_of(dup).st_ino, st.st_ino);
    EXPECT_EQ(stat_of(keep).st_nlink, 1u);
  }
  EXPECT_EQ(slurp(dir + "/taken.kvq-merge"), "someone else's");
  fs::remove_all(shm_dir);
}

TEST_F(Merge, FirstFailureStopsTheRunWithoutRecord) {
  write(dir + "/keep", body);
  write(dir + "/d1", body);
  write(dir + "/d2", body.substr(1) + "x");
  write(dir + "/d3", body);
  auto n = kv::move::merge_hardlinks_of(
      mp(dir + "/keep"), {mp(dir + "/d1"), mp(dir + "/d2"), mp(dir + "/d3")}, test_env(), hist);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(stat_of(dir + "/d1").st_ino, stat_of(dir + "/keep").st_ino);
  EXPECT_NE(stat_of(dir + "/d3").st_ino, stat_of(dir + "/keep").st_ino);
  EXPECT_TRUE(kv::remove::load_history(hist).empty());
}

// A write to the duplicate after the compare, before the switch, keeps the switch from
// happening, and the new name is taken away again.
TEST_F(Merge, DuplicateWrittenAfterTheCompareIsLeftAlone) {
  write(dir + "/keep", body);
  write(dir + "/dup", body);
  kv::move::MergeOptions opt;
  opt.after_link = [&] { std::ofstream(dir + "/dup", std::ios::app) << "new line"; };
  const auto env = test_env();
  auto r = kv::move::merge_one_hardlink(mp(dir + "/keep"), mp(dir + "/dup"),
                                        kv::remove::protected_roots(env), env, opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir + "/dup"), body + "new line");
  EXPECT_FALSE(fs::exists(dir + "/dup.kvq-merge"));
  EXPECT_EQ(stat_of(dir + "/keep").st_nlink, 1u);
}

// A process killed between the new name and the switch leaves every name a whole file.
TEST_F(Merge, KilledBetweenLinkAndRenameLeavesWholeFiles) {
  write(dir + "/keep", body);
  write(dir + "/dup", body);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kv::move::MergeOptions opt;
    opt.after_link = [] { ::raise(SIGKILL); };
    const auto env = test_env();
    (void)kv::move::merge_one_hardlink(mp(dir + "/keep"), mp(dir + "/dup"),
                                       kv::remove::protected_roots(env), env, opt);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  for (const char* name : {"/keep", "/dup", "/dup.kvq-merge"}) EXPECT_EQ(slurp(dir + name), body);
  EXPECT_NE(stat_of(dir + "/dup").st_ino, stat_of(dir + "/keep").st_ino);
  EXPECT_EQ(stat_of(dir + "/dup.kvq-merge").st_ino, stat_of(dir + "/keep").st_ino);
  // The next merge takes the leftover name, which is only another name of the kept file.
  const auto env = test_env();
  EXPECT_TRUE(kv::move::merge_one_hardlink(mp(dir + "/keep"), mp(dir + "/dup"),
                                           kv::remove::protected_roots(env), env));
  EXPECT_FALSE(fs::exists(dir + "/dup.kvq-merge"));
  EXPECT_EQ(stat_of(dir + "/keep").st_nlink, 2u);
}

}  // namespace
