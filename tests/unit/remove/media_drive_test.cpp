// A second disk where desktops mount it: an ext4 image loop-mounted at /media/<user>/<name>, in
// a private mount namespace over a private /media, so no other program sees either mount.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/os/trash.h"
#include "core/remove/engine.h"
#include "core/remove/plan.h"
#include "core/remove/protect.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using namespace kv::remove;

namespace {

// The output and status of a command line built only from the test's own fixed names.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

bool private_mounts() {
  static int ok = -1;
  if (ok < 0)
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok == 1;
}

// Mounts undone in the reverse order on every way out of the test.
struct Mounts {
  std::vector<std::string> points;
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(MediaDrive, FilesGoToTheDrivesOwnTrashFoldersGoForGoodMountFoldersStay) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  kvtest::TempEnv env;
  Mounts mounts;
  // A private /media first, so that the machine's own is never touched.
  ASSERT_EQ(::mount("tmpfs", "/media", "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
  mounts.points.push_back("/media");
  const std::string disk = "/media/kvtest-user/disk";
  fs::create_directories(disk);
  const std::string image = env.path("disk.img");
  int st = 0;
  run("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0) << "mkfs.ext4 failed";
  run("mount -o loop '" + image + "' '" + disk + "' 2>&1", &st);
  if (st != 0) GTEST_SKIP() << "no loop device to mount an image";
  mounts.points.push_back(disk);
  spit(disk + "/photo.jpg", "a photo");
  spit(disk + "/old/a.txt", "a");
  spit(disk + "/old/sub/b.txt", "bb");

  // The folders that hold drives and the drive's own top stay blocked; what lies on it not.
  auto penv = system_protect_env();
  std::vector<PlanItem> items;
  const std::vector<std::string> paths = {
      "/media", "/mnt", "/media/kvtest-user", disk, disk + "/photo.jpg", disk + "/old"};
  for (const auto& p : paths) items.push_back({static_cast<kv::NodeId>(items.size()), p});
  auto split = split_protected(items, penv);
  EXPECT_EQ(split.allowed, (std::vector<kv::NodeId>{4, 5}));
  ASSERT_EQ(split.blocked.size(), 4u);
  // /media is a mount of its own here (the private one), and /mnt may be one on this machine.
  for (int i : {0, 1})
    EXPECT_TRUE(split.blocked[i].reason == kv::translate("block.windows") ||
                split.blocked[i].reason == kv::translate("block.root"))
        << split.blocked[i].path << ": " << split.blocked[i].reason;
  EXPECT_EQ(split.blocked[2].reason, kv::translate("block.windows"));  // the user's folder
  EXPECT_EQ(split.blocked[3].reason, kv::translate("block.root"));     // the drive itself

  // The file goes to the drive's own trash, where the desktop's tools find it.
  std::atomic<bool> never{false};
  auto out = recycle_items({DeleteItem{disk + "/photo.jpg", 7, 1, false, disk}}, never, 700, {});
  ASSERT_TRUE(std::holds_alternative<outcome::Ok>(out.at(0)));
  const std::string trash = disk + "/.Trash-" + std::to_string(::geteuid());
  EXPECT_EQ(slurp(trash + "/files/photo.jpg"), "a photo");
  EXPECT_NE(slurp(trash + "/info/photo.jpg.trashinfo").find("\nPath=photo.jpg\n"),
            std::string::npos);
  const std::string listed = run("trash-list 2>/dev/null");
  EXPECT_NE(listed.find(disk + "/photo.jpg\n"), std::string::npos) << listed;
  EXPECT_EQ(kv::os::trash_facts(disk).items, 1u);

  // The folder is deleted for good.
  auto gone = delete_permanently(disk, disk + "/old", never, {}, {});
  EXPECT_EQ(gone.files_deleted, 2u);
  EXPECT_TRUE(path_gone(disk, disk + "/old"));
  EXPECT_TRUE(fs::exists(trash + "/files/photo.jpg"));
}
