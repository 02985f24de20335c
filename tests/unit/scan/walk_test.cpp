/*
 * Builds real folder trees on disk, walks them and compares the resulting nodes and counters with
 * du, with a separate finalisation or with figures worked out by hand. A test usually makes a
 * ScratchEnv, fills its tree folder, calls scan() and looks nodes up by path. Tests that need a
 * failure or an action in the middle of a walk install a hook with set_walk_open_fault: it gets a
 * folder's path and returns an errno value, or 0 to let the open go on. The hook may refer to a
 * test's locals, so it is set back to nullptr right after the walk, before the checks can leave
 * the test.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/frame/wtf8.h"
#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/private_mounts.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using scantest::mkdirs;
using scantest::run_capture;
using scantest::ScratchEnv;
using scantest::write_file;

// Empty output, which is what run_capture gives when the tool cannot start, becomes the largest
// 64-bit value, so a missing du cannot pass for a total of 0. Parsing stops at the first character
// that is not a digit: "4096", a tab and a path give 4096.
uint64_t first_number(const std::string& s) { return s.empty() ? ~0ull : std::stoull(s); }

// What du reports minus what this system does not count: the folders' own entries (their size
// on NTFS is 0) and links to folders (kept as folder nodes of size 0). Apparent sizes count every
// name of a file (-l); blocks count once per file, as du counts them by default.
struct DuTotals {
  uint64_t apparent = 0;
  uint64_t allocated = 0;
};
// Takes both totals from du in bytes, then lists the entries to leave out with find and subtracts
// them one by one. The -x and -xdev options hold the three runs to the file system of the root, as
// a walk does not enter mount points either.
DuTotals du_totals(const std::string& root) {
  DuTotals t;
  t.apparent = first_number(run_capture({"du", "-l", "-x", "--apparent-size", "-s", "-B1", root}));
  t.allocated = first_number(run_capture({"du", "-x", "-s", "--block-size=1", root}));
  // The root itself is in this list, just as its own entry is in du's totals. -xtype d picks links
  // whose target is a folder; links to files stay in the totals because the walk counts them as
  // files with a size.
  std::string dirs = run_capture({"find", root, "-xdev", "(", "-type", "d", "-o", "(", "-type", "l",
                                  "-xtype", "d", ")", ")", "-printf", "%s %b\n"});
  size_t pos = 0;
  while (pos < dirs.size()) {
    size_t nl = dirs.find('\n', pos);
    // Without a final newline nl is npos, and the huge count makes substr run to the end of the
    // text; the next line then ends the loop.
    std::string line = dirs.substr(pos, nl - pos);
    pos = nl == std::string::npos ? dirs.size() : nl + 1;
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    t.apparent -= std::stoull(line.substr(0, sp));
    // %b counts blocks of 512 bytes whatever the file system uses: a line "4096 8" takes 4096 off
    // the apparent size and 8 * 512 = 4096 off the allocated one.
    t.allocated -= std::stoull(line.substr(sp + 1)) * 512;
  }
  return t;
}

// Walks root to the end and hands back the state. A refused root is recorded as a failure that
// does not stop the test, and null is returned, so callers check the pointer before they use it.
std::shared_ptr<ScanState> scan(const std::string& root, WalkOptions opt = {}) {
  auto st = new_scan_state(root);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  if (!st) return nullptr;
  walk_tree(*st, opt);
  return *st;
}

// Takes a full path rather than one relative to the root, as node 0 is named with the whole root
// path.
std::optional<NodeId> find(const ScanState& st, const std::string& path) {
  return find_by_path(st.tree, path);
}

// Builds the mixed fixture: nested folders, a hard-link pair, a sparse file, links to a file
// and to a folder, a FIFO, a socket, a name that is not UTF-8 and a hidden file.
void make_mixed_tree(const std::string& r) {
  mkdirs(r + "/a/b/c");
  mkdirs(r + "/empty");
  write_file(r + "/a/one.txt", 1000);
  write_file(r + "/a/b/two.bin", 70000);
  write_file(r + "/a/b/c/three.mp4", 5);
  write_file(r + "/a/.hidden", 12);
  ASSERT_EQ(link((r + "/a/one.txt").c_str(), (r + "/a/b/one-again.txt").c_str()), 0);
  // ftruncate sets the length to 50 MiB without writing data, and the one byte at 1 MiB makes the
  // file system store something. Size and allocated blocks therefore differ widely, and neither is
  // 0.
  int fd = open((r + "/sparse.img").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 50 * 1024 * 1024), 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 1024 * 1024), 1);
  close(fd);
  ASSERT_EQ(symlink("a/one.txt", (r + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("a", (r + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = r + "/sock";
  // The comparison is strict because the copy below takes size() + 1 bytes, and the terminating
  // null has to fit in sun_path as well.
  if (sp.size() < sizeof addr.sun_path) {
    memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Closing the descriptor does not remove the name that bind made, so the walk still finds the
  // socket in the folder.
  close(s);
  write_file(r + "/bad\xff\xfe-name.txt", 33);
}

TEST(Walk, TotalsMatchDuWithLinksSparseAndSpecialFiles) {
  ScratchEnv env;
  const std::string r = env.tree();
  make_mixed_tree(r);
  auto st = scan(r);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->done.load());
  DuTotals du = du_totals(r);
  const Node& root = st->tree.nodes[0];
  EXPECT_EQ(root.size, du.apparent);
  EXPECT_EQ(root.alloc, du.allocated);
  // Every name of a hard-linked file counts in Size, its blocks once: both names of one.txt
  // are files of 1000 bytes, and one of them carries the blocks.
  EXPECT_EQ(st->bytes.load(), root.size);
  EXPECT_EQ(st->alloc.load(), root.alloc);
  const Node& one = st->tree.node(*find(*st, r + "/a/one.txt"));
  const Node& again = st->tree.node(*find(*st, r + "/a/b/one-again.txt"));
  EXPECT_EQ(again.size, 1000u);
  EXPECT_EQ(one.size, 1000u);
  EXPECT_GT(one.alloc + again.alloc, 0u);
  EXPECT_EQ(std::min(one.alloc, again.alloc), 0u);
  EXPECT_EQ(st->errors.load(), 0u);
  EXPECT_FALSE(st->lost.load());
  EXPECT_TRUE(st->tree.finalized);

  // The sparse file is 50 MiB long but holds little.
  const Node& sparse = st->tree.node(*find(*st, r + "/sparse.img"));
  EXPECT_EQ(sparse.size, 50u * 1024 * 1024);
  EXPECT_LT(sparse.alloc, 1024u * 1024);

  // Every bit in set must be on and every bit in clear must be off; flags named in neither are not
  // checked.
  struct Expect {
    const char* rel;
    uint16_t set;
    uint16_t clear;
  };
  const Expect table[] = {
      {"/link-to-dir", kFlagDir | kFlagReparse, kFlagPending},
      {"/link-to-file", kFlagReparse, kFlagDir},
      {"/fifo", kFlagReparse, kFlagDir},
      {"/sock", kFlagReparse, kFlagDir},
      {"/a/.hidden", kFlagHidden, kFlagDir | kFlagReparse},
      {"/a", kFlagDir, kFlagPending | kFlagReparse | kFlagHidden | kFlagDenied},
      {"/empty", kFlagDir, kFlagPending},
  };
  for (const auto& e : table) {
    auto id = find(*st, r + e.rel);
    ASSERT_TRUE(id) << e.rel;
    const Node& n = st->tree.node(*id);
    EXPECT_EQ(n.flags & e.set, e.set) << e.rel;
    EXPECT_EQ(n.flags & e.clear, 0) << e.rel;
  }
  const Node& dirlink = st->tree.node(*find(*st, r + "/link-to-dir"));
  // The link is not followed. Otherwise the files below /a would be counted a second time under
  // /link-to-dir.
  EXPECT_EQ(dirlink.child_count, 0u);
  EXPECT_EQ(dirlink.size, 0u);
  EXPECT_EQ(st->tree.node(*find(*st, r + "/fifo")).size, 0u);

  // The name is kept byte for byte; a lookup by its display form still finds it.
  bool raw_found = false;
  for (NodeId i = 0; i < st->tree.node_count(); ++i)
    if (st->tree.name_bytes(i) == "bad\xff\xfe-name.txt") raw_found = true;
  EXPECT_TRUE(raw_found);

  // Files: 5 regular names (one.txt twice), .hidden, sparse, the bad name, file link, fifo,
  // socket; folders: a, b, c, empty and the folder link.
  EXPECT_EQ(root.files, 10u);
  EXPECT_EQ(root.dirs, 5u);
  EXPECT_EQ(st->files.load(), 10u);
  EXPECT_EQ(st->dirs.load(), 5u);
  // Folder sums and the newest time run up the parent chain.
  const Node& a = st->tree.node(*find(*st, r + "/a"));
  // one.txt, two.bin, three.mp4, .hidden and one-again.txt: 72,017 bytes, with the hard-linked
  // 1000 in it twice.
  EXPECT_EQ(a.size, 1000u + 70000 + 5 + 12 + 1000);
  EXPECT_EQ(a.files, 5u);
  EXPECT_EQ(a.dirs, 2u);
}

TEST(Walk, HardLinkedFileHoldsItsBlocksOnceAsDuCountsThem) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/all/sub");
  mkdirs(r + "/else");
  write_file(r + "/all/one.bin", 3 << 20);
  ASSERT_EQ(link((r + "/all/one.bin").c_str(), (r + "/all/sub/two.bin").c_str()), 0);
  ASSERT_EQ(link((r + "/all/one.bin").c_str(), (r + "/all/sub/three.bin").c_str()), 0);
  write_file(r + "/else/plain.bin", 100000);
  WalkOptions opt;
  // With several workers the three names can be met in a different order on each run, so the
  // result must not depend on which one comes first.
  opt.threads = 4;
  auto st = scan(r, opt);
  ASSERT_TRUE(st);
  const Tree& t = st->tree;
  // Folders that hold every name of the file agree with du on disk and with du -l in Size.
  for (const std::string& folder : {r, r + "/all"}) {
    SCOPED_TRACE(folder);
    const DuTotals du = du_totals(folder);
    const Node& n = t.node(*find(*st, folder));
    EXPECT_EQ(n.alloc, du.allocated);
    EXPECT_EQ(n.size, du.apparent);
  }
  // Size takes 3 MiB for each of the three names, 9 MiB in total, although the data is on disk
  // once.
  EXPECT_EQ(t.node(*find(*st, r + "/all")).size, 3u * (3 << 20));
  // The name whose path sorts first carries the blocks, however the workers met the names; the
  // others carry none, and so does the folder that holds only them.
  const NodeId ids[] = {*find(*st, r + "/all/one.bin"), *find(*st, r + "/all/sub/two.bin"),
                        *find(*st, r + "/all/sub/three.bin")};
  // Without --apparent-size du prints the space the file takes on disk, which is what alloc holds.
  const uint64_t blocks = first_number(run_capture({"du", "-B1", r + "/all/one.bin"}));
  for (NodeId id : ids) EXPECT_EQ(t.node(id).alloc, id == ids[0] ? blocks : 0) << id;
  EXPECT_EQ(t.node(*find(*st, r + "/all/sub")).alloc, 0u);
  EXPECT_EQ(st->alloc.load(), t.nodes[0].alloc);
}

// The order and categories that the walk settles folder by folder are those a finalisation of
// the finished tree computes, also when something else changed the tree during the walk.
void expect_as_finalized(const Tree& t) {
  ASSERT_TRUE(t.finalized);
  // The comparison tree is a copy that is finalized anew, so the walk's own result stays as it was
  // for the checks that follow.
  Tree again = t;
  finalize_tree(again);
  ASSERT_EQ(t.child_order.size(), t.nodes.size());
  EXPECT_EQ(t.child_order, again.child_order);
  // Differences are counted rather than checked node by node, so a wrong category rule gives one
  // failure with a number instead of hundreds.
  size_t kinds_differ = 0;
  for (size_t i = 0; i < t.nodes.size(); ++i)
    kinds_differ += t.nodes[i].kind != again.nodes[i].kind;
  EXPECT_EQ(kinds_differ, 0u);
}

// Makes a tree with many equal sizes, mixed file types and folders of very different width. For i
// = 8 the folder is d3/e8/f with 8 % 7 + 1 = 2 files: x0.png and x1.txt, both of 100 bytes.
void make_varied_tree(const std::string& r) {
  const char* exts[] = {".mp4", ".png", ".txt", ".zip", ".mp3", ".c", ""};
  for (int i = 0; i < 30; ++i) {
    const std::string d = r + "/d" + std::to_string(i % 5) + "/e" + std::to_string(i) + "/f";
    mkdirs(d);
    for (int j = 0; j < i % 7 + 1; ++j)
      write_file(d + "/x" + std::to_string(j) + exts[(i + j) % 7], 100 * ((i * j) % 4 + 1));
    // Each d folder gets six of these files with the same size, so size alone cannot settle their
    // order.
    write_file(r + "/d" + std::to_string(i % 5) + "/same" + std::to_string(i), 777);
  }
  mkdirs(r + "/wide");
  // 300 files with sizes from 0 to 8 share one folder, which gives long runs of ties and some
  // empty files.
  for (int j = 0; j < 300; ++j) write_file(r + "/wide/w" + std::to_string(j) + ".png", j % 9);
  mkdirs(r + "/proj/node_modules/pkg/lib");
  write_file(r + "/proj/node_modules/pkg/lib/index.js", 5000);
  write_file(r + "/proj/node_modules/pkg/movie.mp4", 100);
  mkdirs(r + "/empties/inner");
  write_file(r + "/empties/a.mp4", 0);
  mkdirs(r + "/skipped/deep");
  write_file(r + "/skipped/deep/big.iso", 9000);
  ASSERT_EQ(symlink("d1", (r + "/dirlink").c_str()), 0);
  write_file(r + "/top.mkv", 4000);
}

TEST(Walk, OrderAndCategoriesSettledDuringTheWalkAreThoseOfFinalisation) {
  ScratchEnv env;
  const std::string r = env.tree();
  make_varied_tree(r);
  ExcludeRules rules;
  rules.names = {"skipped"};
  WalkOptions opt;
  opt.threads = 4;
  opt.filter = std::make_shared<ExclusionFilter>(compile_exclude_filter(rules));
  auto st = scan(r, opt);
  ASSERT_TRUE(st);
  expect_as_finalized(st->tree);
  // The folder's name decides here: the category is that of a cache although a .mp4 and a .js file
  // lie below.
  EXPECT_EQ(st->tree.node(*find(*st, r + "/proj/node_modules")).category(), kCatDevCache);
  EXPECT_EQ(st->tree.node(*find(*st, r + "/wide")).category(), kCatImage);

  // A deletion while the walk runs: the tree is finalized as a whole and the removed file stays
  // removed.
  auto made = new_scan_state(r);
  ASSERT_TRUE(made);
  auto during = *made;
  // The hook acts when /wide is about to be opened. The listing of the root that found /wide has
  // by then added top.mkv too, so there is a node to remove. The state's mutex is held for the
  // change because the walk works on the same tree.
  set_walk_open_fault([&](const std::string& path) {
    if (path == r + "/wide") {
      std::lock_guard g(during->mutex);
      if (auto id = find_by_path(during->tree, r + "/top.mkv")) remove_subtree(during->tree, *id);
    }
    return 0;
  });
  WalkOptions one;
  one.threads = 1;
  walk_tree(during, one);
  set_walk_open_fault(nullptr);
  expect_as_finalized(during->tree);
  // A removed node keeps its place and name in the node array, so it is found by name and then
  // asked whether it is live.
  bool removed = false;
  for (NodeId i = 0; i < during->tree.node_count(); ++i)
    if (during->tree.name_bytes(i) == "top.mkv") removed = !during->tree.node(i).is_live();
  EXPECT_TRUE(removed);
  // The second walk had no filter, so it holds the 9000 bytes of big.iso that the first left out,
  // but it lacks the 4000 of top.mkv. Adding to each side what it lacks must give the same sum.
  EXPECT_EQ(during->tree.nodes[0].size + 4000, st->tree.nodes[0].size + 9000);
}

TEST(Walk, MountPointInsideTheTreeIsRecordedButNotEntered) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/mnt");
  write_file(r + "/outside.txt", 100);
  KV_NEED_PRIVATE_MOUNTS();
  if (mount("kvscan", (r + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                 << "); the mount-boundary case needs root";
  // Written after the mount, so the file lies on the tmpfs. Its 5000 bytes would show in the
  // root's size if the walk went in.
  write_file(r + "/mnt/inside.txt", 5000);
  auto st = scan(r);
  // Unmounted before any check, so a failing ASSERT cannot leave the mount inside the scratch
  // folder.
  umount2((r + "/mnt").c_str(), MNT_DETACH);
  ASSERT_TRUE(st);
  auto id = find(*st, r + "/mnt");
  ASSERT_TRUE(id);
  const Node& m = st->tree.node(*id);
  EXPECT_EQ(m.flags & (kFlagDir | kFlagReparse), kFlagDir | kFlagReparse);
  // Pending stands for a folder still to be listed; a mount point is finished as soon as it is
  // recorded.
  EXPECT_EQ(m.flags & kFlagPending, 0);
  EXPECT_EQ(m.child_count, 0u);
  EXPECT_EQ(st->tree.nodes[0].size, 100u);
}

TEST(Walk, UnreadableFolderIsMarkedDeniedAndCounted) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/locked/deeper");
  write_file(r + "/locked/secret.txt", 4000);
  write_file(r + "/open.txt", 10);
  const std::string locked = r + "/locked";
  // The error comes from the hook, so the outcome does not depend on the user: taking away the
  // permission bits would not stop root.
  set_walk_open_fault([locked](const std::string& p) { return p == locked ? EACCES : 0; });
  auto st = scan(r);
  set_walk_open_fault(nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->errors.load(), 1u);
  EXPECT_FALSE(st->lost.load());
  const Node& n = st->tree.node(*find(*st, locked));
  EXPECT_TRUE(n.flags & kFlagDenied);
  EXPECT_FALSE(n.flags & kFlagPending);
  EXPECT_EQ(n.child_count, 0u);
  // The 4000 bytes of secret.txt are missing from the total, as nothing below the locked folder is
  // known.
  EXPECT_EQ(st->tree.nodes[0].size, 10u);
  // The root and the locked folder: a folder that fails to open still counts as listed, while
  // /locked/deeper is never discovered.
  EXPECT_EQ(st->folders_listed.load(), 2u);
}

TEST(Walk, RootGoneAfterAFailureSetsLost) {
  ScratchEnv env;
  // The root lies one level below the scratch tree, so the hook can delete it whole and leave the
  // scratch folder in place.
  const std::string r = env.tree() + "/root";
  mkdirs(r + "/sub");
  const std::string sub = r + "/sub";
  // Deletes the whole root at the moment its subfolder is to be opened, then reports that folder
  // as missing. The walk thus meets a failure while its root no longer exists.
  set_walk_open_fault([sub, r](const std::string& p) {
    if (p != sub) return 0;
    scantest::run_ok({"rm", "-rf", r});
    return ENOENT;
  });
  auto st = scan(r);
  set_walk_open_fault(nullptr);
  ASSERT_TRUE(st);
  // A failure alone is not enough for lost: the denied folder in the test above leaves it false
  // because its root is still there.
  EXPECT_TRUE(st->lost.load());
  EXPECT_TRUE(st->done.load());
}

TEST(Walk, ExcludedFolderStaysAsAnEmptyRow) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/proj/node_modules/pkg");
  write_file(r + "/proj/node_modules/pkg/index.js", 9000);
  write_file(r + "/proj/main.js", 10);
  ExcludeRules rules;
  // The blanks and capitals are part of the check: the rule must still match the folder
  // node_modules.
  rules.names = {" Node_Modules "};
  WalkOptions opt;
  opt.filter = std::make_shared<ExclusionFilter>(compile_exclude_filter(rules));
  auto st = scan(r, opt);
  ASSERT_TRUE(st);
  auto id = find(*st, r + "/proj/node_modules");
  ASSERT_TRUE(id);
  const Node& n = st->tree.node(*id);
  EXPECT_EQ(n.child_count, 0u);
  EXPECT_EQ(n.size, 0u);
  EXPECT_FALSE(n.flags & kFlagPending);
  // The node's id goes into the tree's excluded set, which tells this empty row from a folder that
  // really holds nothing.
  EXPECT_TRUE(st->tree.excluded.count(*id));
  EXPECT_EQ(st->excluded.load(), 1u);
  EXPECT_EQ(st->tree.nodes[0].size, 10u);
}

TEST(Walk, CancelStopsStartingFoldersAndLeavesThemPending) {
  ScratchEnv env;
  const std::string r = env.tree();
  // Makes 40 outer and 40 inner folders, which with the root gives the 81 that a complete walk
  // would list.
  for (int i = 0; i < 40; ++i) {
    mkdirs(r + "/d" + std::to_string(i) + "/inner");
    write_file(r + "/d" + std::to_string(i) + "/inner/f", 1);
  }
  auto made = new_scan_state(r);
  ASSERT_TRUE(made);
  auto st = *made;
  std::atomic<int> opened{0};
  set_walk_open_fault([&](const std::string&) {
    // Cancels from inside the fifth open and returns 0, so the request arrives in mid-walk without
    // an error being reported.
    if (++opened == 5) st->cancel.store(true);
    return 0;
  });
  WalkOptions opt;
  opt.threads = 1;
  ScanSummary sum = walk_tree(st, opt);
  set_walk_open_fault(nullptr);
  EXPECT_TRUE(sum.cancelled);
  EXPECT_TRUE(st->done.load());
  // A cancelled walk still leaves a finalized tree, with the folders it did not reach marked as
  // pending.
  EXPECT_TRUE(st->tree.finalized);
  EXPECT_LT(st->folders_listed.load(), 81u);
  size_t pending = 0;
  for (const Node& n : st->tree.nodes)
    if (n.flags & kFlagPending) ++pending;
  EXPECT_GT(pending, 0u);
  EXPECT_LT(st->tree.nodes[0].files, 40u);
}

TEST(Walk, PathsLongerThanTheSystemLimitAreReached) {
  ScratchEnv env;
  const std::string r = env.tree();
  const std::string comp(200, 'n');
  // Each level is made and opened relative to its parent's descriptor, because a single path
  // beyond PATH_MAX (4096 bytes on Linux) would be refused. 24 levels of 200 letters and a slash
  // come to 4,824 bytes.
  int fd = open(r.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 24; ++i) {  // about 4,800 bytes below the root
    ASSERT_EQ(mkdirat(fd, comp.c_str(), 0755), 0);
    int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is closed once the child's open has been tried, so one descriptor is carried down
    // and fd ends at the deepest folder.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(f, "12345", 5), 5);
  close(f);
  close(fd);
  auto st = scan(r);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->errors.load(), 0u);
  EXPECT_EQ(st->tree.nodes[0].size, 5u);
  EXPECT_EQ(st->tree.nodes[0].files, 1u);
  EXPECT_EQ(st->tree.nodes[0].dirs, 24u);
}

TEST(Walk, BuildCacheFoldersMarkEverythingBelow) {
  ScratchEnv env;
  const std::string r = env.tree();
  // Two folders are called target, but just this one has a Cargo.toml beside it. The name alone
  // must not turn the other into a build cache.
  mkdirs(r + "/rust/target/debug");
  write_file(r + "/rust/Cargo.toml", 10);
  write_file(r + "/rust/target/debug/app.png", 100);
  mkdirs(r + "/plain/target");
  write_file(r + "/plain/target/pic.png", 100);
  // Names compare in Unicode lower case: the KELVIN SIGN lowers to "k"; other letters outside
  // ASCII never lower to a cache folder's name.
  const char* cases[][2] = {{"/NODE_MODULES", "c"},
                            {"/.svelte-\xE2\x84\xAAit", "c"},
                            {"/n\xC3\xB6"
                             "de_modules",
                             "-"},
                            {"/node_modules\xFF", "-"}};
  for (const auto& c : cases) {
    mkdirs(r + c[0]);
    write_file(r + c[0] + "/pic.png", 100);
  }
  auto st = scan(r);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->tree.node(*find(*st, r + "/rust/target/debug/app.png")).category(), kCatDevCache);
  EXPECT_EQ(st->tree.node(*find(*st, r + "/plain/target/pic.png")).category(), kCatImage);
  for (const auto& c : cases) {
    // Lookups go by the display form, so the path with the stray 0xFF byte is converted first.
    const auto id = find(*st, lossy_utf8(r + c[0] + "/pic.png"));
    ASSERT_TRUE(id) << c[0];
    EXPECT_EQ(st->tree.node(*id).category(), c[1][0] == 'c' ? kCatDevCache : kCatImage) << c[0];
  }
}

TEST(ScanRoot, NormalisedAndCheckedBeforeTheScan) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/x/y");
  write_file(r + "/file.txt", 3);
  ASSERT_EQ(symlink("x", (r + "/lnk").c_str()), 0);

  // The ".." step and the final slash must be gone from the stored root, since later lookups
  // compare whole paths.
  auto ok = new_scan_state(r + "/x/../x/y/");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->root, r + "/x/y");
  EXPECT_EQ((*ok)->tree.name_bytes(0), r + "/x/y");
  // Before any walk the state already holds the root as a pending folder.
  EXPECT_EQ((*ok)->tree.nodes[0].flags & (kFlagDir | kFlagPending), kFlagDir | kFlagPending);
  EXPECT_EQ(*normalize_scan_root("/"), "/");
  EXPECT_FALSE(normalize_scan_root("").has_value());

  EXPECT_EQ(new_scan_state(r + "/file.txt").error(), "Not a folder");
  // The link points to a folder, yet it is refused: the check looks at the link itself and not at
  // its target.
  EXPECT_EQ(new_scan_state(r + "/lnk").error(), "Not a folder");
  EXPECT_NE(new_scan_state(r + "/missing").error().find("(os error 2)"), std::string::npos);
  // A deep folder (a refresh far down) is walked; only its node name is cut to the field.
  std::string deep = r;
  while (deep.size() <= 1100) deep += "/" + std::string(200, 'd');
  // Each round of the loop adds 201 bytes and it stops just past 1,100, well below PATH_MAX, so
  // one call can create the whole path here.
  std::filesystem::create_directories(deep);
  auto long_root = new_scan_state(deep);
  ASSERT_TRUE(long_root.has_value()) << long_root.error();
  EXPECT_EQ((*long_root)->root, deep);
  EXPECT_EQ((*long_root)->tree.nodes[0].name_len(), kMaxNameLen);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(Walk, FolderRateThrottlesAndTheCurrentFolderIsSampled) {
  ScratchEnv env;
  const std::string r = env.tree();
  for (int i = 0; i < 4; ++i) mkdirs(r + "/d" + std::to_string(i));
  auto st = *new_scan_state(r);
  WalkOptions opt;
  opt.threads = 3;
  opt.rate = 40;
  walk_tree(st, opt);
  // The four folders and the root: the limit delays listings but must not drop one.
  EXPECT_EQ(st->folders_listed.load(), 5u);
  EXPECT_GT(st->throttled_micros.load(), 0u);
  // The current folder's text has its own mutex, apart from the one that guards the tree.
  std::lock_guard g(st->current_mutex);
  // rfind with position 0 tries a match at the start and nowhere else, so this checks that the
  // sampled path begins with the root.
  EXPECT_EQ(st->current.rfind(r, 0), 0u) << st->current;
}

}  // namespace
}  // namespace kv
