#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/advice/hidden.h"
#include "core/index/tree_ops.h"
#include "core/os/trash.h"
#include "core/remove/bin.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const HiddenRow* row_of(const HiddenSummary& s, std::string_view key) {
  for (const HiddenRow& r : s.items)
    if (r.key == key) return &r;
  return nullptr;
}
std::vector<std::string> keys_of(const HiddenSummary& s) {
  std::vector<std::string> k;
  for (const HiddenRow& r : s.items) k.push_back(r.key);
  return k;
}

TEST(HiddenRows, WindowsDriveRoot) {
  Tree t = kvtest::TreeBuilder("C:\\")
               .dir("System Volume Information", {.flags = kFlagDenied})
               .dir("Users/Ann/private", {.flags = kFlagDenied})
               .dir("Users/Bob/secret", {.flags = kFlagDenied})
               .file("pagefile.sys", 8000, {.alloc = 8192})
               .file("hiberfil.sys", 100, {.alloc = 0})
               .file("Windows/WinSxS/x.dll", 4096)
               .dir("$Recycle.Bin")
               .file("Users/Ann/a.txt", 4096)
               .build();
  HiddenFacts f;
  f.used = 100000;
  f.double_counted = 1000;
  auto s = hidden_space_rows(t, f, kWindowsStyle);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->drive, "C:");
  EXPECT_EQ(keys_of(*s), (std::vector<std::string>{"restore", "denied", "fs", "hiberfil",
                                                   "pagefile", "winsxs", "links", "recycle"}));
  const NodeId svi = *find_by_path(t, "C:\\System Volume Information", kWindowsStyle);
  EXPECT_EQ(row_of(*s, "restore")->id, svi);
  EXPECT_EQ(row_of(*s, "restore")->action, "protection");
  // The denied restore folder counts in its own row, not among the denied folders.
  EXPECT_EQ(row_of(*s, "denied")->count, 2u);
  EXPECT_EQ(row_of(*s, "denied")->id, *find_by_path(t, "C:\\Users\\Ann\\private", kWindowsStyle));
  EXPECT_FALSE(row_of(*s, "fs")->size);
  EXPECT_TRUE(row_of(*s, "fs")->needs_admin);
  EXPECT_EQ(row_of(*s, "pagefile")->size, 8192u);
  EXPECT_EQ(row_of(*s, "hiberfil")->size, 100u);  // the size where nothing is allocated
  EXPECT_EQ(row_of(*s, "recycle")->size, 0u);     // an empty bin that has its folder
  EXPECT_EQ(row_of(*s, "winsxs")->action, "cleanmgr");
  const int64_t scanned = static_cast<int64_t>(s->scanned);
  EXPECT_EQ(s->gap, 100000 + 1000 - scanned);
  EXPECT_EQ(s->unexplained, s->gap);  // nothing outside the scan has a size

  // A folder, or a drive whose used space is below what the scan counted.
  EXPECT_FALSE(hidden_space_rows(kvtest::TreeBuilder("C:\\Users").build(), f, kWindowsStyle));
  f.used = 10;
  f.double_counted = 0;
  f.fs_size = 5000;
  s = hidden_space_rows(kvtest::TreeBuilder("D:").file("a", 9000).build(), f, kWindowsStyle);
  ASSERT_TRUE(s);
  EXPECT_EQ(keys_of(*s), (std::vector<std::string>{"restore", "denied", "fs"}));
  EXPECT_FALSE(row_of(*s, "denied")->id);
  EXPECT_LT(s->gap, 0);
  EXPECT_EQ(s->unexplained, s->gap - 5000);
}

TEST(HiddenRows, LinuxMountRows) {
  Tree t = kvtest::TreeBuilder("/")
               .dir(".snapshots/1")
               .file("swapfile", 2 << 20)
               .file("home/ann/.local/share/Trash/files/x", 100)
               .dir("lost+found", {.flags = kFlagDenied})
               .build();
  HiddenFacts f;
  f.mount_point = "/";
  f.used = 10 << 20;
  f.reserved = 1 << 20;
  f.fs_reserve = 1 << 19;
  f.folders = 0;  // nothing: no row
  f.deleted_open = 4096;
  f.fs_size_needs_rights = false;
  f.swap_files = {"/swapfile", "/elsewhere/swap"};
  f.recycle_bytes = 100;
  f.trash_dirs = {"/home/ann/.local/share/Trash"};
  auto s = hidden_space_rows(t, f, kPosixStyle);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->drive, "/");
  EXPECT_EQ(keys_of(*s),
            (std::vector<std::string>{"restore", "denied", "fs", "reserved", "fs-reserve",
                                      "deleted-open", "swapfile", "recycle"}));
  for (const HiddenRow& r : s->items) EXPECT_EQ(r.action, "") << r.key;
  // No rights tell a snapshot's size or ext4's metadata; only unreadable folders ask for them.
  EXPECT_FALSE(row_of(*s, "restore")->needs_admin);
  EXPECT_FALSE(row_of(*s, "fs")->needs_admin);
  EXPECT_TRUE(row_of(*s, "denied")->needs_admin);
  EXPECT_EQ(row_of(*s, "restore")->id, *find_by_path(t, "/.snapshots"));
  EXPECT_EQ(row_of(*s, "denied")->count, 1u);
  EXPECT_EQ(row_of(*s, "swapfile")->size, uint64_t{2} << 20);
  EXPECT_EQ(row_of(*s, "swapfile")->id, *find_by_path(t, "/swapfile"));
  EXPECT_EQ(row_of(*s, "recycle")->id, *find_by_path(t, "/home/ann/.local/share/Trash"));
  EXPECT_EQ(s->unexplained, s->gap - (1 << 20) - (1 << 19) - 4096);

  // Run as root, with an empty Trash: nothing asks for rights, and no row of 0 bytes shows.
  f.elevated = true;
  f.recycle_bytes = 0;
  f.folders = 8192;
  s = hidden_space_rows(t, f, kPosixStyle);
  ASSERT_TRUE(s);
  EXPECT_EQ(keys_of(*s),
            (std::vector<std::string>{"restore", "denied", "fs", "reserved", "fs-reserve",
                                      "folders", "deleted-open", "swapfile"}));
  for (const HiddenRow& r : s->items) EXPECT_FALSE(r.needs_admin) << r.key;

  // Not the mount point itself: no breakdown.
  f.mount_point = "/home";
  EXPECT_FALSE(hidden_space_rows(t, f, kPosixStyle));
}

TEST(HiddenRows, DoubleCountedSlotKeepsOneKey) {
  double_counted_store({7, 1}, 123);
  EXPECT_EQ(double_counted_cached({7, 1}), 123u);
  EXPECT_FALSE(double_counted_cached({7, 2}));
  double_counted_store({8, 1}, 5);
  EXPECT_FALSE(double_counted_cached({7, 1}));
}

// The breakdown of a real ext4 volume, checked against df and stat. It runs in a copy of this
// program inside a private mount namespace, so the loop mount is never seen outside it.
TEST(HiddenSpaceMount, LoopExt4AgainstDf) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  int status = 0;
  const std::string out =
      scantest::run_capture({"unshare", "-m", "--propagation", "private", exe,
                             "--gtest_filter=HiddenSpaceMount.DISABLED_InsideNamespace",
                             "--gtest_also_run_disabled_tests"},
                            &status);
  if (status != 0 && out.find("InsideNamespace") == std::string::npos)
    GTEST_SKIP() << "unshare -m was refused: a private mount namespace cannot be made here";
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// A number that a tool prints after `label` on one of its lines.
uint64_t figure_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + label.size()));
}

// Run only by the test above, inside its namespace.
TEST(HiddenSpaceMount, DISABLED_InsideNamespace) {
  kvtest::TempEnv env;
  const std::string img = env.root() + "/tmp/vol.img";
  const std::string mnt = env.root() + "/tmp/mnt";
  fs::create_directories(mnt);
  { std::ofstream(img).close(); }
  fs::resize_file(img, 64 << 20);
  ASSERT_TRUE(scantest::run_ok({"mkfs.ext4", "-q", "-F", img}))
      << "mkfs.ext4 could not make the volume";
  ASSERT_TRUE(scantest::run_ok({"tune2fs", "-m", "5", img})) << "tune2fs failed";
  if (!scantest::run_ok({"mount", "-o", "loop", img, mnt}))
    GTEST_SKIP() << "a loop mount was refused";

  fs::create_directories(mnt + "/data");
  std::ofstream(mnt + "/data/keep.bin") << std::string(300000, 'k');
  std::ofstream(mnt + "/data/old.bin") << std::string(200000, 'o');
  // Enough folders that their own blocks are more than the rounding of the other rows.
  for (int i = 0; i < 60; ++i) {
    fs::create_directories(mnt + "/tree/d" + std::to_string(i) + "/sub");
    std::ofstream(mnt + "/tree/d" + std::to_string(i) + "/f.txt") << "x";
  }
  ASSERT_TRUE(os::trash_put(mnt + "/data/old.bin").has_value());

  // A child holds a 10 MiB file that no name reaches any more.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string held = mnt + "/held.bin";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    FILE* fp = std::fopen(held.c_str(), "w");
    std::string block(1 << 20, 'h');
    for (int i = 0; i < 10; ++i) std::fwrite(block.data(), 1, block.size(), fp);
    std::fflush(fp);
    ::fsync(fileno(fp));
    ::unlink(held.c_str());
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::sync();

  auto st = new_scan_state(mnt);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  const Tree& t = (*st)->tree;
  std::optional<HiddenFacts> facts = gather_hidden_facts(mnt);
  ASSERT_TRUE(facts);
  facts->folders = folders_own_bytes(listed_folder_paths(t));
  std::optional<HiddenSummary> s = hidden_space_rows(t, *facts);

  // What the tools that users trust say of the same volume.
  std::istringstream df(scantest::run_capture({"df", "-B1", "--output=size,avail", mnt}));
  std::string head1, head2;
  uint64_t size = 0, avail = 0;
  df >> head1 >> head2 >> size >> avail;
  std::istringstream sf(scantest::run_capture({"stat", "-f", "-c", "%f %a %S", mnt}));
  uint64_t bfree = 0, bavail = 0, bsize = 0;
  sf >> bfree >> bavail >> bsize;
  std::string device = scantest::run_capture({"findmnt", "-n", "-o", "SOURCE", mnt});
  while (!device.empty() && device.back() == '\n') device.pop_back();
  const std::string tune = scantest::run_capture({"tune2fs", "-l", device});
  const uint64_t block = figure_after(tune, "Block size:");
  const uint64_t admin_blocks = figure_after(tune, "Reserved block count:");
  std::ifstream pool_file("/sys/fs/ext4/" + fs::path(device).filename().string() +
                          "/reserved_clusters");
  uint64_t pool_clusters = 0;
  pool_file >> pool_clusters;
  // Open files without a name on this volume, each inode once.
  std::map<uint64_t, uint64_t> unlinked;
  uint64_t inode = 0;
  std::istringstream lsof(scantest::run_capture({"lsof", "-nP", "-a", "+L1", "-Fis", mnt}));
  for (std::string line; std::getline(lsof, line);) {
    if (line.starts_with('i')) inode = std::stoull(line.substr(1));
    if (line.starts_with('s')) unlinked[inode] = std::stoull(line.substr(1));
  }
  uint64_t unlinked_bytes = 0;
  for (const auto& [ino, bytes] : unlinked) unlinked_bytes += bytes;
  std::istringstream du(scantest::run_capture({"du", "-sB1", mnt}));
  uint64_t du_bytes = 0;
  du >> du_bytes;
  const uint64_t trash_bytes = remove::recycle_bin_info_of(mnt + "/").bytes;

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->drive, mnt);
  EXPECT_EQ(s->used, size - avail);
  ASSERT_GT(admin_blocks, 0u);
  ASSERT_TRUE(row_of(*s, "reserved"));
  EXPECT_EQ(row_of(*s, "reserved")->size, admin_blocks * block);
  ASSERT_TRUE(row_of(*s, "fs-reserve"));
  EXPECT_EQ(row_of(*s, "fs-reserve")->size, pool_clusters * block);
  EXPECT_EQ(*row_of(*s, "reserved")->size + *row_of(*s, "fs-reserve")->size,
            (bfree - bavail) * bsize);
  ASSERT_TRUE(row_of(*s, "deleted-open"));
  EXPECT_EQ(unlinked.size(), 1u);
  EXPECT_EQ(row_of(*s, "deleted-open")->size, unlinked_bytes);
  EXPECT_EQ(unlinked_bytes, uint64_t{10} << 20);
  EXPECT_FALSE(row_of(*s, "deleted-open")->in_scan);
  // du counts the folders too; the scan counts files, and the row the rest.
  ASSERT_TRUE(row_of(*s, "folders"));
  EXPECT_EQ(s->scanned + *row_of(*s, "folders")->size, du_bytes);
  ASSERT_TRUE(row_of(*s, "recycle"));
  EXPECT_GE(trash_bytes, 200000u);
  EXPECT_EQ(row_of(*s, "recycle")->size, trash_bytes);
  ASSERT_TRUE(row_of(*s, "recycle")->id);
  EXPECT_EQ(full_path(t, *row_of(*s, "recycle")->id),
            mnt + "/.Trash-" + std::to_string(::getuid()));
  EXPECT_FALSE(row_of(*s, "fs")->size);         // ext4 does not tell its metadata apart
  EXPECT_FALSE(row_of(*s, "fs")->needs_admin);  // and no rights would make it
  EXPECT_FALSE(row_of(*s, "swapfile"));
  for (const HiddenRow& r : s->items) EXPECT_NE(r.size, std::optional<uint64_t>(0)) << r.key;
  // What stays unexplained is a rounding of the used space.
  EXPECT_LT(std::abs(s->unexplained) * 500, static_cast<int64_t>(s->used)) << s->unexplained;
  scantest::run_ok({"umount", mnt});
}

}  // namespace
}  // namespace kv
