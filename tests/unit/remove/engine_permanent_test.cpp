#include "core/frame/i18n.h"
#include "core/remove/delete_job.h"
#include "core/remove/engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/os/remove.h"
#include "core/os/test_fault.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using kv::remove::delete_permanently;
using kv::remove::path_gone;

namespace {

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry below a folder, links not followed: kind, size, content, link count, target.
std::map<std::string, std::string> manifest(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISREG(st.st_mode))
      v += std::to_string(st.st_size) + " " +
           std::to_string(std::hash<std::string>{}(slurp(it->path())));
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(it->path()).string();
    out[it->path().string()] = v;
  }
  return out;
}

// The outside tree every test tries to lure the engine into.
struct Outside {
  std::string dir;
  explicit Outside(const std::string& d) : dir(d) {
    fs::create_directories(dir + "/sub");
    spit(dir + "/keep.txt", "outside data");
    spit(dir + "/sub/deep.bin", std::string(5000, 'o'));
    spit(dir + "/linked", "shared");
  }
};

bool private_mounts() {
  static int ok = -1;
  if (ok < 0)
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok == 1;
}

std::atomic<bool> never{false};

// The blocks the names hold on the disk, in bytes, links not followed.
uint64_t blocks_of(const std::vector<std::string>& paths) {
  uint64_t sum = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) sum += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// One deletion with no progress wanted.
kv::remove::PermanentOutcome del(const std::string& root, const std::string& path,
                                 const std::atomic<bool>& stop = never) {
  return delete_permanently(root, path, stop, {}, {});
}

}  // namespace

TEST(DeletePermanently, NothingOutsideTheSelectionIsTouched) {
  kvtest::TempEnv env;
  Outside out(env.path("outside"));
  const std::string base = env.path("scan");
  const std::string item = base + "/item";
  fs::create_directories(item + "/a/b");
  spit(item + "/a/b/f1", "12345");
  spit(item + "/f2", "67");
  fs::create_symlink(out.dir, item + "/to-dir");
  fs::create_symlink(out.dir + "/keep.txt", item + "/a/to-file");
  fs::create_hard_link(out.dir + "/linked", item + "/a/hard");
  fs::create_directories(item + "/mnt");
  bool mounted =
      private_mounts() && ::mount("tmpfs", (item + "/mnt").c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounted) spit(item + "/mnt/on-other-fs", "other");
  auto before = manifest(out.dir);
  // What the disk gets back: the blocks of every name whose file has no other name.
  const uint64_t freeable =
      blocks_of({item + "/a/b/f1", item + "/f2", item + "/to-dir", item + "/a/to-file"});

  std::atomic<uint64_t> reported{0};
  std::vector<kv::remove::Phase::Kind> phases;
  auto r = delete_permanently(
      base, item, never, [&](uint64_t b) { reported += b; },
      [&](const kv::remove::Phase& p) { phases.push_back(p.kind); });
  EXPECT_EQ(r.files_deleted, 5u);  // f1, f2, both links and the hard link
  EXPECT_EQ(r.bytes_deleted, reported.load());
  EXPECT_EQ(r.files_left, 0u);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), kv::remove::Phase::Kind::Listing);
  EXPECT_EQ(phases.back(), kv::remove::Phase::Kind::Working);
  // The hard link's file keeps its other name: deleting it freed nothing.
  EXPECT_EQ(r.bytes_freed, freeable);
  auto after = manifest(out.dir);
  std::string linked = out.dir + "/linked";
  // Its content stays; only the name inside the selection is gone from its link count.
  auto content = [](const std::string& v) { return v.substr(v.find(' ', v.find(' ') + 1)); };
  EXPECT_EQ(content(before[linked]), content(after[linked]));
  before.erase(linked);
  after.erase(linked);
  EXPECT_EQ(before, after);
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  if (mounted) {
    // The mounted file system was never entered; the folders that lead to it stay.
    EXPECT_FALSE(path_gone(base, item));
    EXPECT_EQ(slurp(item + "/mnt/on-other-fs"), "other");
    EXPECT_FALSE(fs::exists(item + "/a"));
    // Given as the item itself, a mount point is left alone.
    auto m = del(base, item + "/mnt");
    EXPECT_EQ(m.files_deleted, 0u);
    EXPECT_EQ(m.first_left, item + "/mnt");
    EXPECT_EQ(slurp(item + "/mnt/on-other-fs"), "other");
    ::umount2((item + "/mnt").c_str(), MNT_DETACH);
  } else {
    EXPECT_TRUE(path_gone(base, item));
  }
}

TEST(DeletePermanently, SwapsForLinksNeverRedirectIt) {
  kvtest::TempEnv env;
  Outside out(env.path("outside"));
  const std::string base = env.path("scan");
  auto before = manifest(out.dir);
  // The item itself swapped for a link to the outside tree: the link goes, as a link.
  fs::create_directories(base);
  fs::create_symlink(out.dir, base + "/item");
  auto r = del(base, base + "/item");
  EXPECT_EQ(r.files_deleted, 1u);
  EXPECT_TRUE(path_gone(base, base + "/item"));
  // An ancestor swapped for a link: the item cannot be reached, nothing is touched.
  fs::create_symlink(out.dir, base + "/parent");
  auto blocked = del(base, base + "/parent/sub");
  EXPECT_EQ(blocked.first_left, base + "/parent/sub");
  EXPECT_EQ(blocked.files_deleted, 0u);
  EXPECT_FALSE(path_gone(base, base + "/parent/sub"));
  // A folder swapped for a link between its listing and its removal.
  fs::create_directories(base + "/item2/inner");
  spit(base + "/item2/inner/x", "x");
  spit(base + "/item2/y", "y");
  kv::os::FaultScope seams("delete:listed", [&](const std::string&) {
    fs::rename(base + "/item2/inner", env.path("moved-away"));
    fs::create_symlink(out.dir + "/sub", base + "/item2/inner");
    return 0;
  });
  auto swapped = del(base, base + "/item2");
  // The link stays in place of the folder (it was listed as a folder, not as a name to remove).
  EXPECT_FALSE(path_gone(base, base + "/item2"));
  EXPECT_EQ(swapped.files_left, 1u);
  EXPECT_EQ(swapped.first_left, base + "/item2/inner/x");
  EXPECT_EQ(slurp(env.path("moved-away/x")), "x");
  EXPECT_FALSE(fs::exists(base + "/item2/y"));
  EXPECT_EQ(manifest(out.dir), before);
}

TEST(DeletePermanently, FailuresAreNeverGone) {
  kvtest::TempEnv env;
  const std::string base = env.path("scan");
  struct Case {
    const char* call;
    const char* rel;  // where the fault strikes, below the item
    bool folder_item;
  } cases[] = {
      {"unlink", "f", true},
      {"stat", "f", true},
      {"unlink", "", false},
      {"stat", "", false},
  };
  for (auto& c : cases) {
    fs::create_directories(base + "/item");
    spit(base + "/item/f", "data");
    spit(base + "/file", "data");
    const std::string item = base + (c.folder_item ? "/item" : "/file");
    const std::string at = *c.rel ? item + "/" + c.rel : item;
    kv::os::FaultScope seams(c.call, [&](const std::string& path) { return path == at ? EIO : 0; });
    auto r = del(base, item);
    ASSERT_TRUE(r.first_left) << c.call << " " << c.rel;
    EXPECT_EQ(r.first_left_error, EIO) << c.call << " " << c.rel;
    EXPECT_EQ(r.files_deleted, 0u) << c.call << " " << c.rel;
    // Gone is judged by looking, never by the call: a look that fails with EIO is not gone.
    EXPECT_FALSE(kv::os::item_gone(base, item)) << c.call << " " << c.rel;
    fs::remove_all(base);
  }
  // A flag that forbids the removal is never cleared.
  fs::create_directories(base);
  spit(base + "/locked", "x");
  if (std::system(("chattr +i '" + base + "/locked' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no chattr";
  auto r = del(base, base + "/locked");
  EXPECT_FALSE(path_gone(base, base + "/locked"));
  EXPECT_EQ(r.first_left_error, EPERM);
  EXPECT_EQ(slurp(base + "/locked"), "x");
  std::system(("chattr -i '" + base + "/locked'").c_str());
}

// A folder that stays once its files are gone keeps its own removal's error for the text, and
// an item whose folder became a link is left untouched with its reason.
TEST(DeletePermanently, WhyAFolderStays) {
  kvtest::TempEnv env;
  const std::string base = env.path("scan");
  fs::create_directories(base + "/item/sub");
  fs::create_directories(base + "/p");
  spit(base + "/item/sub/f", "1");
  kv::os::FaultScope seams(
      "rmdir", [&](const std::string& path) { return path == base + "/item" ? EPERM : 0; });
  auto r = del(base, base + "/item");
  EXPECT_EQ(r.files_deleted, 1u);
  EXPECT_EQ(r.files_left, 0u);
  ASSERT_TRUE(r.first_left);
  EXPECT_EQ(r.first_left_error, EPERM);
  kv::os::clear_faults();
  auto o = kv::remove::permanent_item_outcome(r, path_gone(base, base + "/item"));
  ASSERT_TRUE(std::holds_alternative<kv::remove::outcome::Partial>(o));
  EXPECT_EQ(std::get<kv::remove::outcome::Partial>(o).reason, kv::translate("fail.denied"));

  spit(base + "/p/g", "22");
  fs::rename(base + "/p", base + "/p-real");
  fs::create_directory_symlink(base + "/p-real", base + "/p");
  auto away = del(base, base + "/p/g");
  EXPECT_EQ(away.files_deleted, 0u);
  auto failed = kv::remove::permanent_item_outcome(away, path_gone(base, base + "/p/g"));
  ASSERT_TRUE(std::holds_alternative<kv::remove::outcome::Failed>(failed));
  EXPECT_EQ(std::get<kv::remove::outcome::Failed>(failed).reason, kv::translate("fail.way"));
  EXPECT_EQ(slurp(base + "/p-real/g"), "22");
}

TEST(DeletePermanently, StopLinkGroupsAndManyFilesInParallel) {
  kvtest::TempEnv env;
  const std::string base = env.path("scan");
  const std::string item = base + "/item";
  fs::create_directories(item);
  spit(item + "/a", std::string(100, 'a'));
  fs::create_hard_link(item + "/a", item + "/b");  // both names inside: freed once
  spit(item + "/c", "ccc");
  spit(env.path("out"), std::string(50, 'o'));
  fs::create_hard_link(env.path("out"), item + "/d");  // a name outside stays: not freed
  const uint64_t freeable = blocks_of({item + "/a", item + "/c"});
  auto r = del(base, item);
  EXPECT_TRUE(path_gone(base, item));
  EXPECT_EQ(r.files_deleted, 4u);
  EXPECT_EQ(r.bytes_deleted, 253u);
  EXPECT_EQ(r.bytes_freed, freeable);
  EXPECT_FALSE(r.stopped);

  // Stopped during the listing: no file goes, the empty folders found so far do.
  fs::create_directories(item + "/empty");
  fs::create_directories(item + "/full/deeper");
  for (int i = 0; i < 10; ++i) spit(item + "/f" + std::to_string(i), "x");
  spit(item + "/full/deeper/z", "z");
  std::atomic<bool> stop{false};
  kv::os::set_fault("stat", [&](const std::string& path) {
    if (path == item + "/full") stop = true;  // a folder: looked at while listing
    return 0;
  });
  auto s = delete_permanently(base, item, stop, {}, {});
  kv::os::clear_faults();
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.files_deleted, 0u);
  EXPECT_EQ(s.files_left, 10u);  // the top folder was listed; deeper ones were not
  EXPECT_FALSE(fs::exists(item + "/empty"));
  EXPECT_EQ(slurp(item + "/full/deeper/z"), "z");

  // Stopped while files go: those not yet started stay.
  stop = false;
  std::atomic<int> deleted{0};
  auto t = delete_permanently(base, item, stop,
                              [&](uint64_t) {
                                if (++deleted == 3) stop = true;
                              },
                              {});
  EXPECT_TRUE(t.stopped);
  EXPECT_GE(t.files_deleted, 3u);
  EXPECT_LT(t.files_deleted, 11u);
  EXPECT_EQ(t.files_deleted + t.files_left, 11u);
  fs::remove_all(item);

  // Thousands of files over many folders, one of them refused: only that one stays.
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(item + "/d" + std::to_string(d) + "/s");
    for (int i = 0; i < 50; ++i)
      spit(item + "/d" + std::to_string(d) + "/s/" + std::to_string(i), "12");
  }
  kv::os::FaultScope seams(
      "unlink", [&](const std::string& path) { return path == item + "/d7/s/33" ? EBUSY : 0; });
  std::atomic<uint64_t> bytes{0};
  auto many = delete_permanently(base, item, never, [&](uint64_t b) { bytes += b; }, {});
  EXPECT_EQ(many.files_deleted, 1999u);
  EXPECT_EQ(bytes.load(), 3998u);
  EXPECT_EQ(many.files_left, 1u);
  EXPECT_EQ(many.bytes_left, 2u);
  EXPECT_EQ(many.first_left, item + "/d7/s/33");
  EXPECT_EQ(many.first_left_error, EBUSY);
  EXPECT_TRUE(fs::exists(item + "/d7/s/33"));
  EXPECT_FALSE(fs::exists(item + "/d8"));

  auto missing = del(base, base + "/no-such");
  EXPECT_EQ(missing.files_deleted, 0u);
  EXPECT_FALSE(missing.first_left);
  EXPECT_FALSE(missing.stopped);
}
