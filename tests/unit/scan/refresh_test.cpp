#include "core/scan/refresh.h"
#include "app/after_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/scan/index_file.h"
#include "core/scan/walk.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using scantest::mkdirs;
using scantest::ScratchEnv;
using scantest::write_file;

std::shared_ptr<ScanState> scanned(const std::string& root) {
  auto st = *new_scan_state(root);
  walk_tree(st, {});
  return st;
}

NodeId id_of(ScanState& st, const std::string& path) { return *find_by_path(st.tree, path); }

TEST(Refresh, GrowthAndShrinkReachEveryAncestor) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/a/b");
  write_file(r + "/a/b/old.bin", 5000);
  write_file(r + "/top.txt", 7);
  auto st = scanned(r);
  const NodeId b = id_of(*st, r + "/a/b");
  std::filesystem::remove(r + "/a/b/old.bin");
  write_file(r + "/a/b/new1.bin", 100);
  write_file(r + "/a/b/new2.bin", 200);
  auto fresh = walk_folder_fresh({r + "/a/b"}, env.data());
  ASSERT_TRUE(fresh);
  std::lock_guard g(st->mutex);
  auto files = graft_fresh(st->tree, b, std::move(*fresh));
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, 2u);
  EXPECT_EQ(st->tree.node(b).size, 300u);
  EXPECT_EQ(st->tree.node(id_of(*st, r + "/a")).size, 300u);
  EXPECT_EQ(st->tree.nodes[0].size, 307u);
  EXPECT_EQ(st->tree.nodes[0].files, 3u);
  EXPECT_FALSE(find_by_path(st->tree, r + "/a/b/old.bin"));
}

// A folder found as the index holds it keeps its entries' ids (what a duplicate group or a
// selection holds of them); one changed anywhere below is grafted anew.
TEST(Refresh, AnUnchangedFolderKeepsItsIdsAndAChangeBelowIsGrafted) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/a/b");
  write_file(r + "/a/x.dat", 4000);
  write_file(r + "/a/b/y.dat", 3000);
  auto st = scanned(r);
  const NodeId a = id_of(*st, r + "/a");
  const NodeId y = id_of(*st, r + "/a/b/y.dat");
  const size_t nodes = st->tree.nodes.size();
  auto same = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(same);
  {
    std::lock_guard g(st->mutex);
    ASSERT_EQ(graft_fresh(st->tree, a, std::move(*same)), 2u);
    EXPECT_EQ(st->tree.nodes.size(), nodes);
    EXPECT_EQ(id_of(*st, r + "/a/b/y.dat"), y);
  }
  write_file(r + "/a/b/y.dat", 3001);
  auto changed = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(changed);
  std::lock_guard g(st->mutex);
  ASSERT_TRUE(graft_fresh(st->tree, a, std::move(*changed)));
  EXPECT_NE(id_of(*st, r + "/a/b/y.dat"), y);
  EXPECT_EQ(st->tree.node(id_of(*st, r + "/a/b/y.dat")).size, 3001u);
  EXPECT_EQ(st->tree.nodes[0].size, 7001u);
}

// Entries listed in another order are still the same entries; a renamed one of the same size
// is not.
TEST(Refresh, ListingOrderDoesNotMatterButANameDoes) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/a");
  for (const char* n : {"p.dat", "q.dat", "r.dat"}) write_file(r + "/a/" + n, 1000);
  auto st = scanned(r);
  const NodeId a = id_of(*st, r + "/a");
  const NodeId q = id_of(*st, r + "/a/q.dat");
  const size_t nodes = st->tree.nodes.size();
  auto fresh = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->nodes[0].child_count, 3u);
  const uint32_t first = fresh->nodes[0].first_child;
  std::swap(fresh->nodes[first], fresh->nodes[first + 2]);
  {
    std::lock_guard g(st->mutex);
    ASSERT_EQ(graft_fresh(st->tree, a, std::move(*fresh)), 3u);
    EXPECT_EQ(st->tree.nodes.size(), nodes);
    EXPECT_EQ(id_of(*st, r + "/a/q.dat"), q);
  }
  std::filesystem::rename(r + "/a/q.dat", r + "/a/s.dat");
  auto renamed = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(renamed);
  std::lock_guard g(st->mutex);
  ASSERT_EQ(graft_fresh(st->tree, a, std::move(*renamed)), 3u);
  EXPECT_FALSE(find_by_path(st->tree, r + "/a/q.dat"));
  EXPECT_TRUE(find_by_path(st->tree, r + "/a/s.dat"));
  EXPECT_EQ(st->tree.node(a).size, 3000u);
}

// The comparison made one entry per step says what it says in one go, and stands only for the
// tree it began on.
TEST(Refresh, ComparisonInStepsAgreesAndLapsesWithAChangedTree) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/a/b/c");
  write_file(r + "/a/x.dat", 10);
  write_file(r + "/a/b/y.dat", 20);
  write_file(r + "/a/b/c/z.dat", 30);
  auto st = scanned(r);
  const NodeId a = id_of(*st, r + "/a");
  auto fresh = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(fresh);
  std::lock_guard g(st->mutex);
  SubtreeMatch m(st->tree, a, *fresh);
  size_t steps = 0;
  for (; !m.done(); ++steps) m.step(st->tree, *fresh, 1);
  EXPECT_GE(steps, 4u);
  EXPECT_TRUE(m.unchanged_on(st->tree, a));
  EXPECT_FALSE(m.unchanged_on(st->tree, id_of(*st, r + "/a/b")));
  ++st->tree.generation;
  EXPECT_FALSE(m.unchanged_on(st->tree, a));
  // A fresh listing with one size changed deep below is told apart in steps as well.
  fresh->nodes[fresh->nodes.size() - 1].size += 1;
  SubtreeMatch changed(st->tree, a, *fresh);
  while (!changed.done()) changed.step(st->tree, *fresh, 1);
  EXPECT_FALSE(changed.unchanged_on(st->tree, a));
}

TEST(Refresh, FolderThatIsGoneOrRemovedIsRefused) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/a");
  write_file(r + "/a/f", 10);
  auto st = scanned(r);
  const NodeId a = id_of(*st, r + "/a");
  std::filesystem::remove_all(r + "/a");
  EXPECT_NE(walk_folder_fresh({r + "/a"}, env.data()).error().find("(os error 2)"),
            std::string::npos);

  // Removed from the tree (a delete ran): grafting would add its new totals to live ancestors.
  mkdirs(r + "/a");
  write_file(r + "/a/g", 1000);
  auto fresh = walk_folder_fresh({r + "/a"}, env.data());
  ASSERT_TRUE(fresh);
  std::lock_guard g(st->mutex);
  remove_subtree(st->tree, a);
  EXPECT_EQ(st->tree.nodes[0].size, 0u);
  auto res = graft_fresh(st->tree, a, std::move(*fresh));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Item " + std::to_string(a) + " does not exist");
  EXPECT_EQ(st->tree.nodes[0].size, 0u);
  EXPECT_EQ(st->tree.nodes[0].files, 0u);
}

// A refresh that reaches a folder before the running walk has listed it, or that removes a
// folder whose walk job is still queued: the walk must not add that folder's contents again.
TEST(Refresh, RunningWalkDoesNotCountARefreshedFolderTwice) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/early/inner");
  write_file(r + "/early/inner/x", 1000);
  mkdirs(r + "/late");
  write_file(r + "/late/y", 50);
  write_file(r + "/top", 3);
  auto st = *new_scan_state(r);
  const std::string early = r + "/early", inner = r + "/early/inner", late = r + "/late";
  std::atomic<bool> grafted_early{false}, grafted_late{false};
  set_walk_open_fault([&](const std::string& p) {
    // While the walk is about to list `inner` (pending), refresh its parent `early`: the graft
    // removes the pending `inner` and appends a fresh copy of it.
    if (p == inner && !grafted_early) {
      grafted_early = true;
      auto fresh = walk_folder_fresh({early}, env.data());
      std::lock_guard g(st->mutex);
      EXPECT_TRUE(graft_fresh(st->tree, *find_by_path(st->tree, early), std::move(*fresh)));
    }
    // While the walk is about to list `late` itself, refresh it first.
    if (p == late && !grafted_late) {
      grafted_late = true;
      auto fresh = walk_folder_fresh({late}, env.data());
      std::lock_guard g(st->mutex);
      EXPECT_TRUE(graft_fresh(st->tree, *find_by_path(st->tree, late), std::move(*fresh)));
    }
    return 0;
  });
  WalkOptions opt;
  opt.threads = 1;
  walk_tree(st, opt);
  set_walk_open_fault(nullptr);
  ASSERT_TRUE(grafted_early && grafted_late);
  const Node& root = st->tree.nodes[0];
  EXPECT_EQ(root.size, 1053u);
  EXPECT_EQ(root.files, 3u);
  EXPECT_EQ(root.dirs, 3u);
  EXPECT_EQ(st->tree.node(*find_by_path(st->tree, early)).size, 1000u);
  EXPECT_EQ(st->tree.node(*find_by_path(st->tree, late)).size, 50u);
}

TEST(AfterScan, SavesOnceAndNeverOverAScanThatReplacedIt) {
  ScratchEnv env;
  const std::string r = env.tree();
  const std::string folder = index_dir(env.data());
  write_file(r + "/a", 10);
  auto older = scanned(r);
  write_file(r + "/b", 20);
  auto newer = scanned(r);

  after_scan(newer, 2, folder);
  auto saved = load_saved_index(folder, r);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first.bytes, 30u);
  EXPECT_FALSE(saved->first.prev);
  // The really-freed job of the suggestions has rewritten the header by the time the step ends.
  EXPECT_TRUE(saved->first.honest);

  // The older scan ends late: it must not put its results over the newer file.
  after_scan(older, 1, folder);
  EXPECT_EQ(load_saved_index(folder, r)->first.bytes, 30u);
  // A replaced (cancelled) scan is not saved at all.
  auto third = scanned(r);
  third->cancel = true;
  write_file(r + "/c", 1);
  after_scan(third, 3, folder);
  EXPECT_EQ(load_saved_index(folder, r)->first.bytes, 30u);

  // The next scan of the root records the previous file's figures.
  auto fourth = scanned(r);
  after_scan(fourth, 4, folder);
  auto again = load_saved_index(folder, r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.bytes, 31u);
  ASSERT_TRUE(again->first.prev);
  EXPECT_EQ(again->first.prev->second, 30u);
  EXPECT_EQ(again->second.nodes.size(), fourth->tree.nodes.size());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(Refresh, GraftedFilesKeepExtensionIdsOfTheTreesOwnList) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/d");
  auto st = scanned(r);
  // As if the tree came from a file saved by another run, with its own extension list.
  st->tree.extensions = {"", "zzz"};
  write_file(r + "/d/a.txt", 1);
  write_file(r + "/d/b.zzz", 1);
  auto fresh = walk_folder_fresh({r + "/d"}, env.data());
  ASSERT_TRUE(fresh);
  std::lock_guard g(st->mutex);
  ASSERT_TRUE(graft_fresh(st->tree, id_of(*st, r + "/d"), std::move(*fresh)));
  const Tree& t = st->tree;
  EXPECT_EQ(t.extensions[t.node(id_of(*st, r + "/d/a.txt")).ext_id()], "txt");
  EXPECT_EQ(t.node(id_of(*st, r + "/d/b.zzz")).ext_id(), 1);
  EXPECT_EQ(t.extensions.size(), 3u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A full walk files everything inside a build or tool cache as developer cache; a refresh of a
// folder inside one (or of the cache itself) must start in the same state, or its files change
// category.
TEST(Refresh, FolderInsideABuildCacheKeepsTheCategoryOfAFullScan) {
  ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/web/node_modules/lib/dist");
  write_file(r + "/web/node_modules/lib/dist/i.js", 40);
  mkdirs(r + "/rs/target/debug");
  write_file(r + "/rs/Cargo.toml", 1);
  write_file(r + "/rs/target/debug/app.o", 40);
  mkdirs(r + "/plain/target");
  write_file(r + "/plain/target/i.js", 40);
  auto st = scanned(r);
  struct Case {
    std::string folder, file;
    uint8_t category;
  };
  const Case cases[] = {
      {r + "/web/node_modules/lib", r + "/web/node_modules/lib/dist/i.js", kCatDevCache},
      {r + "/web/node_modules", r + "/web/node_modules/lib/dist/i.js", kCatDevCache},
      {r + "/rs/target/debug", r + "/rs/target/debug/app.o", kCatDevCache},
      {r + "/plain/target", r + "/plain/target/i.js", kCatCode},
      {r + "/web", r + "/web/node_modules/lib/dist/i.js", kCatDevCache},
  };
  for (const auto& c : cases) {
    auto category = [&] { return st->tree.node(id_of(*st, c.file)).category(); };
    EXPECT_EQ(category(), c.category) << "full scan: " << c.file;
    const NodeId folder = id_of(*st, c.folder);
    auto target = refresh_target(st->tree, folder);
    ASSERT_TRUE(target) << target.error();
    auto fresh = walk_folder_fresh(*target, env.data());
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(graft_fresh(st->tree, folder, std::move(*fresh)));
    EXPECT_EQ(category(), c.category) << "refresh of " << c.folder;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Opens, making it where missing, the folder `levels` names of 200 bytes below `base`, each
// through its parent: a path that long cannot be named in one call.
int open_deep(const std::string& base, int levels, std::string* path) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string part(200, 'd');
  *path = base;
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, part.c_str(), 0755);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    *path += "/" + part;
  }
  return fd;
}

void put_file_at(int dir, const char* name, size_t bytes) {
  int f = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  std::string data(bytes, 'x');
  ASSERT_EQ(::write(f, data.data(), data.size()), static_cast<ssize_t>(bytes));
  ::close(f);
}

TEST(Refresh, FolderDeeperThanThePathLimitIsWalked) {
  ScratchEnv env;
  const std::string r = env.tree();
  std::string deep;
  int fd = open_deep(r, 45, &deep);
  ASSERT_GE(fd, 0);
  ASSERT_GT(deep.size(), 9000u);
  put_file_at(fd, "far", 5);
  auto st = scanned(r);
  ASSERT_EQ(st->tree.nodes[0].size, 5u);
  put_file_at(fd, "more", 7);
  ::close(fd);
  const NodeId id = id_of(*st, deep);
  auto target = refresh_target(st->tree, id);
  ASSERT_TRUE(target);
  auto fresh = walk_folder_fresh(*target, env.data());
  ASSERT_TRUE(fresh) << fresh.error().substr(fresh.error().rfind(':'));
  ASSERT_TRUE(graft_fresh(st->tree, id, std::move(*fresh)));
  EXPECT_EQ(st->tree.nodes[0].size, 12u);
  EXPECT_EQ(st->tree.nodes[0].files, 2u);
}

}  // namespace
}  // namespace kv
