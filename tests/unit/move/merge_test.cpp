/*
 * Exercises the merging of duplicate files into hard links against real files, comparing inodes,
 * link counts, contents, exact message texts and the written history. The fixture's tests call the
 * merge through two wrappers: one runs a list of duplicates and records the outcome, the other
 * merges a single pair. Refusals are proved by taking a manifest of the folder before and after
 * the call and expecting the two to be equal. Forked children stand in for other programs, and a
 * fault hook named "merge:linked" interrupts a merge between making the new name and switching it
 * in.
 */
#include "core/move/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "btrfs_image.h"
#include "core/frame/i18n.h"
#include "core/os/test_fault.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using kv::move::MergePath;

namespace {

// Missing parent folders are made first. An existing file is truncated in place, so it keeps its
// inode and its other names. The stream is a temporary that closes at the end of its statement, so
// the bytes are written before the mode is set; the explicit chmod makes the mode independent of
// the umask.
void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty body also
// proves that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const std::string& path) {
  // Zeroed first, so a missing file gives inode 0 and link count 0 instead of stray stack values.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Every entry below the folder as a merge may not change it: kind, inode, links, size, mtime
// and content (links by their text), no link followed.
std::map<std::string, std::string> manifest(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    const auto st = stat_of(p);
    // The change time is left out on purpose: making and removing a temporary hard link updates it
    // on the inode even when the file ends up as it was. The link count and inode are in, so a
    // leftover name or a replaced file shows up.
    std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                        std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) facts += slurp(p);
    if (S_ISLNK(st.st_mode)) facts += fs::read_symlink(p).string();
    // Keys keep their leading slash, so a file directly in the folder is found as "/other".
    out[p.substr(dir.size())] = facts;
  }
  return out;
}

// Gives the same text as exact path and as display form, which fits names that are plain ASCII.
MergePath mp(const std::string& p) { return {p, p}; }

// Starts from the system's own protection settings and replaces only the program's folder. The
// default names a path that should not exist, so that rule stays out of the way unless a test
// passes a folder of its own.
kv::remove::ProtectEnv test_env(const std::string& self_dir = "/nonexistent-kv-self") {
  auto env = kv::remove::system_protect_env();
  env.self_dir = self_dir;
  return env;
}

// Another process that opens the file (for appending when `append`) and holds it until told
// to go on; then it appends "late" and ends.
class Holder {
 public:
  // Returns only after the child has tried to open the file: the read on the ready pipe blocks
  // until the child sends "y" or "n". A merge started after construction therefore cannot run
  // ahead of the open.
  Holder(const std::string& path, bool append) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(go_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), append ? O_WRONLY | O_APPEND : O_RDONLY);
      (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
      // Blocks here with the file still open. The child has its own copy of the pipe's write end,
      // so the parent closing its end would not wake it; a byte has to be sent.
      char c;
      (void)!::read(go_[0], &c, 1);
      if (append) (void)!::write(fd, "late", 4);
      ::_exit(0);
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The byte starts as 0, so a failed read counts as not opened.
    opened_ = c == 'y';
  }
  ~Holder() { finish(); }
  bool opened() const { return opened_; }
  // Waits for the child to exit, so "late" is already in the file and the descriptor is closed
  // when this returns. Resetting the pid makes a second call do nothing, which lets a test call it
  // early and leave the destructor to run as well.
  void finish() {
    if (pid_ <= 0) return;
    (void)!::write(go_[1], "g", 1);
    ::waitpid(pid_, nullptr, 0);
    ::close(go_[0]);
    ::close(go_[1]);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_[2]{-1, -1};
  bool opened_ = false;
};

// The raw form of an access list granting user 65534 read access on top of mode 0644.
std::string acl_for_nobody() {
  // Builds a 4-byte version followed by five entries of 8 bytes each (tag, permissions, id), 44
  // bytes in all. A named user makes the mask entry mandatory, and entries that name nobody carry
  // 0xFFFFFFFF as their id. With owner 6, mask 4 and others 4 the mode still shows 0644, because
  // the group bits of a file with a mask display the mask.
  std::string v;
  auto le16 = [&](uint16_t x) { v.append(reinterpret_cast<const char*>(&x), 2); };
  auto le32 = [&](uint32_t x) { v.append(reinterpret_cast<const char*>(&x), 4); };
  le32(2);  // version
  for (auto [tag, perm, id] :
       std::initializer_list<std::array<uint32_t, 3>>{{0x01, 6, 0xFFFFFFFF},   // owner
                                                      {0x02, 4, 65534},        // one named user
                                                      {0x04, 4, 0xFFFFFFFF},   // owning group
                                                      {0x10, 4, 0xFFFFFFFF},   // mask
                                                      {0x20, 4, 0xFFFFFFFF}})  // others
  {
    le16(static_cast<uint16_t>(tag));
    le16(static_cast<uint16_t>(perm));
    le32(id);
  }
  return v;
}

// Gives each test a fresh temporary folder and fixed English texts, since messages are compared
// word for word. The environment is declared first because the paths below are initialised from
// it.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_current_language(kv::Language::En); }
  kvtest::TempEnv env;
  std::string dir = env.path("m");
  // Kept apart from the merged folder, so writing the record does not disturb a manifest of that
  // folder.
  std::string hist = env.path("kvdata/history.json");
  // 300,004 bytes, with an ending that differs from the rest, so a cut-off copy would not compare
  // equal.
  const std::string body = std::string(300000, 'a') + "tail";
  // Runs the whole list and writes the history; the answer is the number of links made or an error
  // text.
  std::expected<uint64_t, std::string> merge_all(const std::string& keep,
                                                 const std::vector<std::string>& dups) {
    std::vector<MergePath> d;
    for (const auto& p : dups) d.push_back(mp(p));
    return kv::move::merge_hardlinks_of(dir, mp(keep), d, test_env(), hist);
  }
  // Merges a single pair with no history path involved. The protected roots are worked out from
  // the same environment that is passed along, so a test's own program folder counts in both.
  std::expected<bool, std::string> merge_one(const std::string& keep, const std::string& dup,
                                             const std::string& self_dir = "/nonexistent-kv-self") {
    const auto e = test_env(self_dir);
    return kv::move::merge_one_hardlink(dir, mp(keep), mp(dup), kv::remove::protected_roots(e), e);
  }
};

TEST_F(Merge, DuplicatesBecomeNamesOfTheKeptFileAndTheMergeIsRecorded) {
  write(dir + "/keep", body);
  for (const char* d : {"/d1", "/sub/d2", "/d3"}) write(dir + d, body);
  // Gives d1 a clearly older time than the kept file, so the later comparison of times can only
  // hold if d1 really became a name of the kept inode.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/d1").c_str(), old, 0);
  const std::vector<std::string> dups = {dir + "/d1", dir + "/sub/d2", dir + "/d3"};

  testing::internal::CaptureStderr();
  auto n = merge_all(dir + "/keep", dups);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_NE(log.find("[dupes] merged 3 copies into hard links of " + dir + "/keep\n"),
            std::string::npos)
      << log;

  const auto k = stat_of(dir + "/keep");
  // The kept name plus three merged ones.
  EXPECT_EQ(k.st_nlink, 4u);
  for (const auto& d : dups) {
    const auto s = stat_of(d);
    EXPECT_EQ(s.st_ino, k.st_ino) << d;
    EXPECT_EQ(s.st_mtim.tv_sec, k.st_mtim.tv_sec);  // every name shows the kept file's time
    EXPECT_EQ(slurp(d), body);
    EXPECT_FALSE(fs::exists(d + ".kvq-merge"));
  }

  auto list = kv::history::load_history(hist);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "merge");
  // The record counts the size once for each link made: 3 × 300,004 = 900,012 bytes.
  EXPECT_EQ(list[0].bytes, 3 * body.size());
  EXPECT_EQ(list[0].target, dir + "/keep");
  EXPECT_EQ(list[0].note, "Merged into one copy with \"" + dir + "/keep\"");
  ASSERT_EQ(list[0].items.size(), 3u);
  EXPECT_EQ(list[0].items[1].path, dir + "/sub/d2");
  EXPECT_EQ(list[0].items[1].size, body.size());
  EXPECT_TRUE(list[0].items[1].ok);

  // Merging again finds the names already joined: nothing is made, counted or recorded.
  const auto before = manifest(dir);
  // The manifest includes inodes, link counts and times, so equality shows that joined names are
  // not even replaced by fresh links.
  EXPECT_EQ(merge_all(dir + "/keep", dups), 0u);
  EXPECT_EQ(manifest(dir), before);
  EXPECT_EQ(kv::history::load_history(hist).size(), 1u);

  // Only the links made count: one new copy beside two joined ones answers 1.
  write(dir + "/d4", body);
  auto again = merge_all(dir + "/keep", {dir + "/d1", dir + "/d4", dir + "/d3"});
  EXPECT_EQ(again, 1u);
  list = kv::history::load_history(hist);
  ASSERT_EQ(list.size(), 2u);
  // The newest record comes first. d1 and d3 were already joined, so d4 is its only item and the
  // bytes are those of one copy.
  ASSERT_EQ(list[0].items.size(), 1u);
  EXPECT_EQ(list[0].items[0].path, dir + "/d4");
  EXPECT_EQ(list[0].bytes, body.size());
}

// A name that is not UTF-8 is recorded by its bytes, so the record names that one file; the
// texts show its display form.
TEST_F(Merge, TheRecordKeepsExactNamesAndTheTextsTheirDisplayForm) {
  // The bytes FF and FE never occur in valid UTF-8. The display forms below put the replacement
  // character (EF BF BD) in their place.
  const std::string keep = dir + "/k\xff", dup = dir + "/d\xfe";
  write(keep, body);
  write(dup, body);
  // This file's real name equals the display form of the duplicate, so a record that stored the
  // display form would point at the wrong file.
  write(dir + "/d\xef\xbf\xbd", "another file whose name reads alike");
  testing::internal::CaptureStderr();
  // Here the two halves of each pair differ: the exact path comes first, the display form second.
  auto n = kv::move::merge_hardlinks_of(dir, {keep, dir + "/k\xef\xbf\xbd"},
                                        {{dup, dir + "/d\xef\xbf\xbd"}}, test_env(), hist);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(n, 1u);
  auto list = kv::history::load_history(hist);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].target, keep);
  EXPECT_EQ(list[0].note, "Merged into one copy with \"" + dir + "/k\xef\xbf\xbd\"");
  ASSERT_EQ(list[0].items.size(), 1u);
  EXPECT_EQ(list[0].items[0].path, dup);
  EXPECT_FALSE(list[0].items[0].display_only);
  EXPECT_TRUE(kv::history::history_path_is(list[0].items[0].path, false, dup));
  EXPECT_FALSE(kv::history::history_path_is(list[0].items[0].path, false, dir + "/d\xef\xbf\xbd"));
}

TEST_F(Merge, EmptyListAndUnreadableKeptSize) {
  // The kept file does not exist, yet an empty list answers 0 and not an error, and no record is
  // written.
  EXPECT_EQ(merge_all(dir + "/gone", {}), 0u);
  EXPECT_TRUE(kv::history::load_history(hist).empty());
  // A size of 0 still yields one item for each path, so the merged names are not lost from the
  // record.
  auto items = kv::move::merge_history_items({"/a", "/b"}, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].size, 0u);
}

// Each case leaves every file below the folder exactly as it was.
TEST_F(Merge, RefusalsLeaveEverythingIntact) {
  struct Case {
    // An empty string from prepare means the setup failed, which the loop reports as a failure
    // before going on. An empty self_dir selects the default environment; otherwise it is taken
    // relative to the test folder.
    const char* name;
    std::function<std::string(const std::string& keep)> prepare;  // makes the duplicate
    std::string self_dir;
    std::function<std::string(const std::string& dup)> message;
  };
  const auto owner_text = [](const std::string& d) {
    return d +
           " has another owner, group or permissions than the kept file, so it cannot be merged";
  };
  const auto attrs_text = [](const std::string& d) {
    return d +
           " has other extended attributes or access rules (ACLs) than the kept file, so it "
           "cannot be merged";
  };
  // The cases share one folder and one kept file and run in this order, so files made by earlier
  // cases stay in place and changes to the kept file carry over until a case undoes them.
  const std::vector<Case> cases = {
      {"edited since the search (same size)",
       [&](const std::string&) {
         std::string edited = body;
         // One changed byte in the middle leaves the size at 300,004, so only a comparison of the
         // contents can notice it.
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
       "", owner_text},
      {"other owner",
       [&](const std::string&) {
         write(dir + "/nobody", body);
         // Handing a file to another user needs the right to do so, normally root; without it the
         // case is reported as not made.
         if (::chown((dir + "/nobody").c_str(), 65534, 65534) != 0) return std::string();
         return dir + "/nobody";
       },
       "", owner_text},
      {"an extended attribute of its own",
       [&](const std::string&) {
         write(dir + "/noted", body);
         ::setxattr((dir + "/noted").c_str(), "user.note", "mine", 4, 0);
         return dir + "/noted";
       },
       "", attrs_text},
      {"the same attribute with another value",
       [&](const std::string& keep) {
         ::setxattr(keep.c_str(), "user.tag", "a", 1, 0);
         // The kept file carries the same attribute name with "a", so comparing names alone would
         // not tell the two apart.
         write(dir + "/tagged", body);
         ::setxattr((dir + "/tagged").c_str(), "user.tag", "b", 1, 0);
         return dir + "/tagged";
       },
       "", attrs_text},
      {"an access list (same mode bits)",
       [&](const std::string& keep) {
         ::removexattr(keep.c_str(), "user.tag");
         // The attribute from the case before was just removed from the kept file; left there, it
         // would be a difference of its own and the access list would not be what is tested.
         write(dir + "/acl", body);
         const std::string acl = acl_for_nobody();
         if (::setxattr((dir + "/acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                        0) != 0)
           return std::string();
         return dir + "/acl";
       },
       "", attrs_text},
      {"protected folder",
       [&](const std::string&) {
         write(dir + "/self/copy", body);
         return dir + "/self/copy";
       },
       "self", [](const std::string&) { return kv::translate("block.self"); }},
      {"the kept file itself", [&](const std::string& keep) { return keep; }, "",
       [](const std::string&) {
         return std::string("Could not create the link: Invalid argument (os error 22)");
       }},
      {"temporary name taken",
       [&](const std::string&) {
         write(dir + "/taken", body);
         // This occupant is not a name of the kept file, so it must neither be replaced nor
         // removed. The test of the killed process shows the opposite case, where the leftover
         // name is a link to the kept file and is taken over.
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
    if (dup.empty()) {
      ADD_FAILURE() << "the case could not be made";
      continue;
    }
    // Taken after the case is prepared, so the setup's own changes do not count as changes by the
    // merge.
    const auto before = manifest(dir);
    auto r =
        merge_one(keep, dup, c.self_dir.empty() ? "/nonexistent-kv-self" : dir + "/" + c.self_dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message(dup));
    EXPECT_EQ(manifest(dir), before);
  }
}

// Another program that holds the duplicate would keep writing into the replaced copy, and one
// that holds the kept file would change every merged name: both are refused, and the holder's
// later writes land in the file its name shows.
TEST_F(Merge, FilesHeldByAnotherProgramAreRefused) {
  write(dir + "/keep", body);
  write(dir + "/dup", body);
  const auto before = manifest(dir);
  {
    Holder h(dir + "/dup", true);
    ASSERT_TRUE(h.opened());
    auto r = merge_one(dir + "/keep", dir + "/dup");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), dir +
                             "/dup is open in another program, so the copies were not merged; "
                             "close it and try again");
    EXPECT_EQ(manifest(dir), before);
    h.finish();
    // The duplicate is still the inode the holder opened, so its appended text shows up under that
    // name.
    EXPECT_EQ(slurp(dir + "/dup"), body + "late");
  }
  // Cuts the "late" text off again, so the two files match and only the next holder can cause a
  // refusal.
  write(dir + "/dup", body);
  {
    // This holder only reads, and that is already enough for a refusal. It ends with the block, so
    // the file is closed before the same pair is merged below.
    Holder h(dir + "/keep", false);
    ASSERT_TRUE(h.opened());
    auto r = merge_one(dir + "/keep", dir + "/dup");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), dir +
                             "/keep is open in another program, so the copies were not merged; "
                             "close it and try again");
  }
  // Once nobody holds them, the same pair merges.
  EXPECT_EQ(merge_one(dir + "/keep", dir + "/dup"), true);
  EXPECT_EQ(stat_of(dir + "/dup").st_ino, stat_of(dir + "/keep").st_ino);
}

// A folder on the way to either file that became a link after the search is never followed:
// the file it leads to stays a file of its own.
TEST_F(Merge, FolderSwappedForALinkIsNotFollowed) {
  const std::string outside = env.path("outside");
  // The files behind the links hold the same bytes as the kept one, so a content check alone would
  // accept them and only noticing the link can refuse the merge.
  write(outside + "/copy", body);
  write(outside + "/keep", body);
  write(dir + "/keep", body);
  write(dir + "/sub/copy", body);
  write(dir + "/kept/keep", body);
  write(dir + "/d", body);
  fs::rename(dir + "/sub", dir + "/sub.old");
  fs::create_directory_symlink(outside, dir + "/sub");
  fs::rename(dir + "/kept", dir + "/kept.old");
  fs::create_directory_symlink(outside, dir + "/kept");
  const auto inside = manifest(dir);
  const auto out = manifest(outside);

  // The first pair reaches the duplicate through a link, the second reaches the kept file through
  // one.
  for (auto [keep, dup] :
       {std::pair{dir + "/keep", dir + "/sub/copy"}, std::pair{dir + "/kept/keep", dir + "/d"}}) {
    SCOPED_TRACE(dup);
    auto r = merge_one(keep, dup);
    ASSERT_FALSE(r.has_value());
    // The message names the path that leads through the link: the kept path for the second pair,
    // the duplicate for the first.
    const std::string through = keep.find("/kept/") != std::string::npos ? keep : dup;
    EXPECT_EQ(r.error(), through + " has changed since the search, so it was left as it is");
  }
  // Both sides are checked, since a followed link would show as a changed inode or link count in
  // the outside folder.
  EXPECT_EQ(manifest(dir), inside);
  EXPECT_EQ(manifest(outside), out);
}

// The first failure stops the run, whether a check refuses the copy or another program holds
// it: what was merged before it is recorded together with the copy that stopped it, the ones
// after it stay, and the answer names both.
TEST_F(Merge, AFailureAfterAMergeIsRecordedWithWhatWasMerged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& d2)> stop;  // makes d2 fail
    std::string why;                                  // after "{d2} "
  };
  // Declared outside the cases because the lambda that fills it captures it by reference, and the
  // loop needs it later to let the child go on.
  std::unique_ptr<Holder> holder;
  const std::vector<Case> cases = {
      {"differing attributes",
       [](const std::string& d2) { ::setxattr(d2.c_str(), "user.note", "x", 1, 0); },
       "has other extended attributes or access rules (ACLs) than the kept file, so it cannot be "
       "merged"},
      {"held for appending",
       [&](const std::string& d2) { holder = std::make_unique<Holder>(d2, true); },
       "is open in another program, so the copies were not merged; close it and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder and no history, so the counts below belong to this
    // case alone.
    fs::remove_all(dir);
    fs::remove(hist);
    const std::string keep = dir + "/keep", d1 = dir + "/d1", d2 = dir + "/d2", d3 = dir + "/d3";
    for (const auto& p : {keep, d1, d2, d3}) write(p, body);
    write(dir + "/other", "not in the group");
    c.stop(d2);
    if (holder) {
      ASSERT_TRUE(holder->opened());
    }
    // Includes the inode and link count, so equality afterwards shows that a file outside the
    // group was not touched.
    const auto other = manifest(dir)["/other"];
    testing::internal::CaptureStderr();
    // d1 is merged, d2 fails and d3 is not reached, although it would match.
    auto n = merge_all(keep, {d1, d2, d3});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(),
              "Merged 1 copy into a hard link, then stopped at " + d2 + ": " + d2 + " " + c.why);
    EXPECT_EQ(stat_of(d1).st_ino, stat_of(keep).st_ino);
    EXPECT_NE(stat_of(d2).st_ino, stat_of(keep).st_ino);
    EXPECT_NE(stat_of(d3).st_ino, stat_of(keep).st_ino);
    EXPECT_EQ(manifest(dir)["/other"], other);

    auto list = kv::history::load_history(hist);
    ASSERT_EQ(list.size(), 1u);
    // Only d1's bytes count; d2 is listed as an item but marked as not ok.
    EXPECT_EQ(list[0].bytes, body.size());
    EXPECT_EQ(list[0].note, "Merged into one copy with \"" + keep + "\"; stopped at " + d2 +
                                ", which was left as it was");
    ASSERT_EQ(list[0].items.size(), 2u);
    EXPECT_EQ(list[0].items[0].path, d1);
    EXPECT_TRUE(list[0].items[0].ok);
    EXPECT_EQ(list[0].items[1].path, d2);
    EXPECT_FALSE(list[0].items[1].ok);

    // A first duplicate that fails answers its own reason and records nothing.
    auto first = merge_all(keep, {d2, d3});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), d2 + " " + c.why);
    EXPECT_EQ(kv::history::load_history(hist).size(), 1u);
    if (holder) {
      holder->finish();
      EXPECT_EQ(slurp(d2), body + "late") << "the holder's write lands in the file its name shows";
    }
  }
}

// A write to the duplicate after the compare, before the switch, keeps the switch from
// happening, and the new name is taken away again.
TEST_F(Merge, DuplicateWrittenAfterTheCompareIsLeftAlone) {
  write(dir + "/keep", body);
  write(dir + "/dup", body);
  // The hook runs inside the merge once the temporary link exists. Appending 8 bytes there changes
  // the duplicate after its contents were found equal; a switch at that point would lose them.
  kv::os::FaultScope fault("merge:linked", [&](const std::string&) {
    std::ofstream(dir + "/dup", std::ios::app) << "new line";
    return 0;
  });
  auto r = merge_one(dir + "/keep", dir + "/dup", "/nonexistent-kv-self");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir + "/dup"), body + "new line");
  EXPECT_FALSE(fs::exists(dir + "/dup.kvq-merge"));
  // A count of 1 shows that the temporary link is gone and that the duplicate did not become a
  // name of this file.
  EXPECT_EQ(stat_of(dir + "/keep").st_nlink, 1u);
}

// A process killed between the new name and the switch leaves every name a whole file.
TEST_F(Merge, KilledBetweenLinkAndRenameLeavesWholeFiles) {
  write(dir + "/keep", body);
  write(dir + "/dup", body);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The fault is set in the child only, so the parent's own merge further down runs without it.
  // Should the merge return instead of being killed, the child exits with 3 and the signal check
  // fails.
  if (pid == 0) {
    kv::os::set_fault("merge:linked", [](const std::string&) {
      ::raise(SIGKILL);
      return 0;
    });
    (void)merge_one(dir + "/keep", dir + "/dup", "/nonexistent-kv-self");
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  for (const char* name : {"/keep", "/dup", "/dup.kvq-merge"}) EXPECT_EQ(slurp(dir + name), body);
  EXPECT_NE(stat_of(dir + "/dup").st_ino, stat_of(dir + "/keep").st_ino);
  // The temporary name is already a link to the kept file, while the duplicate is still its own
  // inode because the rename was not reached.
  EXPECT_EQ(stat_of(dir + "/dup.kvq-merge").st_ino, stat_of(dir + "/keep").st_ino);
  // The next merge takes the leftover name, which is only another name of the kept file.
  EXPECT_EQ(merge_one(dir + "/keep", dir + "/dup"), true);
  EXPECT_FALSE(fs::exists(dir + "/dup.kvq-merge"));
  // Kept file and duplicate make 2; a leftover temporary name would make it 3.
  EXPECT_EQ(stat_of(dir + "/keep").st_nlink, 2u);
}

// Two subvolumes of one btrfs file system are one mount but two file systems to a link.
TEST(MergeBtrfs, CopiesInAnotherSubvolumeAreRefused) {
  // This test does not use the fixture, so it sets the language itself.
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  const std::string body(100000, 'z');
  // The body runs with the path of the mounted image. A non-empty answer gives the reason for
  // skipping the test below.
  auto why = kvtest::run_on_btrfs(env, 300, "", [&](const std::string& mnt) {
    // An ASSERT in here leaves only the lambda, not the whole test.
    ASSERT_TRUE(kvtest::shell_out("btrfs subvolume create '" + mnt + "/sv' >/dev/null"));
    write(mnt + "/keep", body);
    write(mnt + "/sv/copy", body);
    const auto before = manifest(mnt);
    const auto e = test_env();
    auto r = kv::move::merge_one_hardlink(mnt, mp(mnt + "/keep"), mp(mnt + "/sv/copy"),
                                          kv::remove::protected_roots(e), e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The two files are not on the same file system, so they cannot be merged");
    EXPECT_EQ(manifest(mnt), before);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
