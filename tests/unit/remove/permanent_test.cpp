#include "core/os/remove.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_env.h"

namespace fs = std::filesystem;
using kv::os::remove_permanently;
using kv::os::RemoveHooks;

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

}  // namespace

TEST(RemovePermanently, NothingOutsideTheSelectionIsTouched) {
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

  uint64_t reported = 0;
  RemoveHooks hooks;
  hooks.on_file_deleted = [&](uint64_t b) { reported += b; };
  auto r = remove_permanently(base, "item", hooks);
  EXPECT_TRUE(r.reached);
  EXPECT_EQ(r.files_deleted, 5u);  // f1, f2, both links and the hard link
  EXPECT_EQ(r.bytes_deleted, reported);
  // The hard link's file keeps its other name: deleting it freed nothing.
  EXPECT_EQ(r.bytes_freed, r.bytes_deleted - std::string("shared").size());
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
    EXPECT_FALSE(r.gone);
    EXPECT_EQ(slurp(item + "/mnt/on-other-fs"), "other");
    EXPECT_FALSE(fs::exists(item + "/a"));
    ::umount2((item + "/mnt").c_str(), MNT_DETACH);
  } else {
    EXPECT_TRUE(r.gone);
  }
}

TEST(RemovePermanently, SwapsForLinksNeverRedirectIt) {
  kvtest::TempEnv env;
  Outside out(env.path("outside"));
  const std::string base = env.path("scan");
  auto before = manifest(out.dir);
  // The item itself swapped for a link to the outside tree: the link goes, as a link.
  fs::create_directories(base);
  fs::create_symlink(out.dir, base + "/item");
  auto r = remove_permanently(base, "item", {});
  EXPECT_TRUE(r.gone);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/item")));
  // An ancestor swapped for a link: the item cannot be reached, nothing is touched.
  fs::create_symlink(out.dir, base + "/parent");
  auto blocked = remove_permanently(base, "parent/sub", {});
  EXPECT_FALSE(blocked.reached);
  EXPECT_FALSE(blocked.gone);
  EXPECT_EQ(blocked.files_deleted, 0u);
  // A folder swapped for a link between its listing and its removal.
  fs::create_directories(base + "/item2/inner");
  spit(base + "/item2/inner/x", "x");
  RemoveHooks hooks;
  hooks.after_listing = [&](const std::string& rel) {
    if (rel != "item2") return;
    fs::rename(base + "/item2/inner", env.path("moved-away"));
    fs::create_symlink(out.dir + "/sub", base + "/item2/inner");
  };
  auto swapped = remove_permanently(base, "item2", hooks);
  EXPECT_TRUE(swapped.gone);
  EXPECT_EQ(slurp(env.path("moved-away/x")), "x");
  EXPECT_EQ(manifest(out.dir), before);
}

TEST(RemovePermanently, FailuresAreNeverGone) {
  kvtest::TempEnv env;
  const std::string base = env.path("scan");
  struct Case {
    const char* call;
    const char* rel;  // where the fault strikes
    bool folder_item;
  } cases[] = {
      {"unlink", "item/f", true},
      {"stat", "item/f", true},
      {"unlink", "file", false},
      {"stat", "file", false},
  };
  for (auto& c : cases) {
    fs::create_directories(base + "/item");
    spit(base + "/item/f", "data");
    spit(base + "/file", "data");
    RemoveHooks hooks;
    int stats = 0;
    hooks.inject = [&](std::string_view call, const std::string& rel) {
      if (call != c.call || rel != c.rel) return 0;
      // A stat fault on the item itself strikes only the check after the removal.
      if (call == "stat" && rel == "file" && stats++ == 0) return 0;
      return EIO;
    };
    auto r = remove_permanently(base, c.folder_item ? "item" : "file", hooks);
    EXPECT_FALSE(r.gone) << c.call << " " << c.rel;
    ASSERT_TRUE(r.first_left) << c.call << " " << c.rel;
    EXPECT_EQ(r.first_left_error, EIO) << c.call << " " << c.rel;
    fs::remove_all(base);
  }
  // A flag that forbids the removal is never cleared.
  fs::create_directories(base);
  spit(base + "/locked", "x");
  if (std::system(("chattr +i '" + base + "/locked' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no chattr";
  auto r = remove_permanently(base, "locked", {});
  EXPECT_FALSE(r.gone);
  EXPECT_EQ(r.first_left_error, EPERM);
  EXPECT_EQ(slurp(base + "/locked"), "x");
  std::system(("chattr -i '" + base + "/locked'").c_str());
}

TEST(RemovePermanently, StopAndHardLinkGroups) {
  kvtest::TempEnv env;
  const std::string base = env.path("scan");
  fs::create_directories(base + "/item");
  spit(base + "/item/a", std::string(100, 'a'));
  fs::create_hard_link(base + "/item/a", base + "/item/b");  // both names inside: freed once
  spit(base + "/item/c", "ccc");
  auto r = remove_permanently(base, "item", {});
  EXPECT_TRUE(r.gone);
  EXPECT_EQ(r.files_deleted, 3u);
  EXPECT_EQ(r.bytes_deleted, 203u);
  EXPECT_EQ(r.bytes_freed, 103u);

  fs::create_directories(base + "/item");
  for (int i = 0; i < 10; ++i) spit(base + "/item/f" + std::to_string(i), "x");
  std::atomic<bool> stop{false};
  RemoveHooks hooks;
  hooks.stop = &stop;
  hooks.on_file_deleted = [&](uint64_t) { stop = true; };
  auto s = remove_permanently(base, "item", hooks);
  EXPECT_TRUE(s.stopped);
  EXPECT_FALSE(s.gone);
  EXPECT_EQ(s.files_deleted, 1u);
  EXPECT_EQ(s.files_left, 9u);
  auto missing = remove_permanently(base, "no-such", {});
  EXPECT_TRUE(missing.gone);
  EXPECT_EQ(missing.files_deleted, 0u);
  EXPECT_FALSE(missing.first_left);
}
