/*
 * Counts the files of a tree by owner and finds the largest files of one owner. count_owners asks
 * an OwnerCalls pair for the key of each path and the name of each key, reports progress through
 * an OwnersJob, and returns rows plus a map that files_of_owner reads later. The tests run it on
 * real files against the find program, on small trees with made-up owners, and on a tree with more
 * owners than an index can number. Giving files to other accounts needs the right to change
 * ownership.
 */
#include "core/views/owners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// Keys from a table of paths; a path not in it cannot be read.
OwnerCalls fake_calls(std::map<std::string, std::string> keys) {
  // The table is captured by value, so the returned calls stay usable after the argument is gone.
  // Only key 0 has a name; other keys stand for accounts that no longer exist.
  OwnerCalls c;
  c.key_of = [keys](const std::string& p) -> std::expected<std::string, os::OsError> {
    auto it = keys.find(p);
    if (it == keys.end()) return std::unexpected(os::os_error(EACCES));
    return it->second;
  };
  c.name_of = [](const std::string& k) -> std::optional<std::string> {
    if (k == "0") return "root";
    return std::nullopt;
  };
  return c;
}

// The defaulted comparison lets whole maps of totals be compared at once.
struct Totals {
  uint64_t bytes = 0, files = 0;
  bool operator==(const Totals&) const = default;
};

TEST(Owners, CountsMatchFindOnFilesOfThreeOwners) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  scantest::mkdirs(r + "/a/b");
  scantest::mkdirs(r + "/c");
  scantest::write_file(r + "/a/root.txt", 100);
  scantest::write_file(r + "/a/b/daemon1.bin", 3000);
  scantest::write_file(r + "/a/b/daemon2.bin", 5);
  scantest::write_file(r + "/c/orphan.dat", 777);
  // An empty file adds no bytes but still counts as a file of its owner.
  scantest::write_file(r + "/c/empty", 0);
  scantest::write_file(r + "/top", 12);
  ASSERT_EQ(::symlink("top", (r + "/c/link").c_str()), 0);
  ASSERT_EQ(::chown((r + "/a/b/daemon1.bin").c_str(), 1, 1), 0);
  ASSERT_EQ(::chown((r + "/a/b/daemon2.bin").c_str(), 1, 1), 0);
  ASSERT_EQ(::chown((r + "/c/orphan.dat").c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chown((r + "/c/empty").c_str(), 54321, 54321), 0);
  // The link's own owner counts, not its target's.
  ASSERT_EQ(::lchown((r + "/c/link").c_str(), 54321, 54321), 0);

  auto st = new_scan_state(r);
  ASSERT_TRUE(st) << st.error();
  walk_tree(*st, {});
  const Tree& tree = (*st)->tree;

  std::map<std::string, Totals> want;
  // find does not follow links by default, so the link is listed with its own owner and its own
  // size, the 3 bytes of its target text. Owner 54321 therefore has 777 + 0 + 3 = 780 bytes in 3
  // files.
  std::istringstream find(
      scantest::run_capture({"find", r, "!", "-type", "d", "-printf", "%U %s\n"}));
  std::string uid;
  uint64_t size = 0;
  while (find >> uid >> size) {
    want[uid].bytes += size;
    want[uid].files += 1;
  }
  ASSERT_EQ(want.size(), 3u);

  set_current_language(Language::En);
  OwnersJob job;
  OwnersResult got = count_owners(tree, 0, job, system_owner_calls());
  EXPECT_EQ(got.unreadable, 0u);
  EXPECT_EQ(job.done.load(), job.total.load());
  // Six regular files and the link; folders are not counted.
  EXPECT_EQ(job.total.load(), 7u);
  std::map<std::string, Totals> by_name;
  // Keying by name drops the order of the rows, which is checked on its own below.
  for (const OwnerRow& row : got.rows) by_name[row.name] = {row.bytes, row.files};
  const std::map<std::string, Totals> expected = {
      {"root", want["0"]},
      {"daemon", want["1"]},
      {"54321 (account no longer exists)", want["54321"]}};
  EXPECT_EQ(by_name, expected);
  for (size_t i = 1; i < got.rows.size(); ++i) EXPECT_GE(got.rows[i - 1].bytes, got.rows[i].bytes);

  // The largest files of one owner, through the map.
  uint16_t daemon = 0;
  for (const OwnerRow& row : got.rows)
    if (row.name == "daemon") daemon = row.owner;
  auto ids = files_of_owner(tree, got, daemon, 10);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(node_name_text(tree, ids[0]), "daemon1.bin");
  EXPECT_EQ(files_of_owner(tree, got, daemon, 1).size(), 1u);
}

TEST(Owners, EdgesOfTheCount) {
  set_current_language(Language::En);
  // ids: 0 /data, 1 a/, 2 empty/, 3 gone/, 4 one.txt, 5 a/x, 6 a/y, 7 gone/z
  Tree t = TreeBuilder("/data")
               .file("a/x", 5)
               .file("a/y", 20)
               .dir("empty")
               .file("gone/z", 9)
               .file("one.txt", 4)
               .build();
  // The ids in this test are written out by hand, so the one about to be marked is confirmed
  // first.
  ASSERT_EQ(node_name_text(t, 3), "gone");
  // Only the folder is marked, after the build. Its file z has a readable owner and must still be
  // left out because of the folder above it.
  t.node(3).kind = kRemovedMark;
  const OwnerCalls calls = fake_calls(
      {{"/data/a/x", "0"}, {"/data/a/y", "1000"}, {"/data/gone/z", "0"}, {"/data/one.txt", "0"}});
  struct Case {
    NodeId id;
    uint64_t total;
    size_t rows;
    uint64_t unreadable;
  };
  // In turn: an empty folder, the removed folder, a single file as the start, and the whole tree
  // with three live files of two owners.
  for (const Case& c : {Case{2, 0, 0, 0}, Case{3, 0, 0, 0}, Case{4, 1, 1, 0}, Case{0, 3, 2, 0}}) {
    OwnersJob job;
    OwnersResult r = count_owners(t, c.id, job, calls);
    EXPECT_EQ(job.total.load(), c.total) << c.id;
    EXPECT_EQ(job.done.load(), c.total) << c.id;
    EXPECT_EQ(r.rows.size(), c.rows) << c.id;
    EXPECT_EQ(r.unreadable, c.unreadable) << c.id;
    EXPECT_EQ(r.root, c.id);
  }
  OwnersJob job;
  OwnersResult all = count_owners(t, 0, job, calls);
  ASSERT_EQ(all.rows.size(), 2u);
  EXPECT_EQ(all.rows[0].name, "1000 (account no longer exists)");
  // Key 0 is met first and takes index 0, so 1000 has index 1. Its 20 bytes still put it ahead of
  // the 5 + 4 = 9 bytes of root, so a row's position is not its owner index.
  EXPECT_EQ(all.rows[0].owner, 1u) << "indexes keep first-seen order after sorting by bytes";
  EXPECT_EQ(all.rows[1].name, "root");
  EXPECT_EQ(all.rows[1].bytes, 9u);

  // A file that cannot be read counts apart and in no row.
  OwnersJob j2;
  OwnersResult denied = count_owners(t, 1, j2, fake_calls({{"/data/a/y", "0"}}));
  EXPECT_EQ(denied.unreadable, 1u);
  ASSERT_EQ(denied.rows.size(), 1u);
  EXPECT_EQ(denied.rows[0].bytes, 20u);

  // Cancelled before the first query: nothing is asked, every file is unreadable.
  OwnersJob j3;
  j3.cancel.store(true);
  OwnersResult cancelled = count_owners(t, 0, j3, calls);
  EXPECT_EQ(cancelled.unreadable, 3u);
  EXPECT_TRUE(cancelled.rows.empty());
  // Progress reaches the total even when cancelled, so done equal to total does not mean the
  // owners were read.
  EXPECT_EQ(j3.done.load(), 3u);

  // The map may name ids a newer, smaller tree no longer has.
  Tree small = TreeBuilder("/data").file("a/x", 5).build();
  // The 1000 owner's file is id 6 in the old tree, while this one ends at id 2; such ids are
  // skipped, not looked up.
  EXPECT_TRUE(files_of_owner(small, all, all.rows[0].owner, 10).empty());
}

TEST(Owners, AFileDeeperThanThePathLimitIsRead) {
  kvtest::TempEnv env;
  // Folders made one below the other through descriptors, as no single path may name them.
  std::string path = env.root();
  // A descriptor is kept for each level, both to make the next folder and to remove it later.
  std::vector<int> dirs{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dirs.back(), 0);
  const std::string name(200, 'd');
  // Each level adds 201 characters, and the loop runs until the folder path alone is well past
  // PATH_MAX.
  while (path.size() <= PATH_MAX + 200) {
    ASSERT_EQ(::mkdirat(dirs.back(), name.c_str(), 0700), 0);
    dirs.push_back(::openat(dirs.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirs.back(), 0);
    path += "/" + name;
  }
  const int f = ::openat(dirs.back(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  ::close(f);
  path += "/deep.txt";
  ASSERT_GT(path.size(), size_t{PATH_MAX});
  auto key = system_owner_calls().key_of(path);
  // A failure here must not end the test, since the folders below still have to be removed; the
  // key is read only if there is one.
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().text);
  if (key) {
    EXPECT_EQ(*key, std::to_string(::geteuid()));
  }
  // Taken down the same way, deepest first, as a removal by path would fail.
  EXPECT_EQ(::unlinkat(dirs.back(), "deep.txt", 0), 0);
  // Each folder is removed through its parent's descriptor. The loop stops before index 0, the
  // environment's own root, which is only closed.
  for (size_t i = dirs.size() - 1; i > 0; --i) {
    ::close(dirs[i]);
    EXPECT_EQ(::unlinkat(dirs[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(dirs[0]);
}

TEST(Owners, MoreAccountsThanTheIndexHoldsDoNotWrap) {
  set_current_language(Language::En);
  // Two owners more than can be numbered, each with one file, so an index that wrapped would show
  // as a repeated owner.
  const size_t n = kMaxOwners + 2;
  Tree t;
  Node root;
  // The flags hold the name length beside the folder bit; the root's name is the single character
  // at the start of names. Its children must follow as one unbroken run from first_child.
  root.flags = static_cast<uint16_t>(kFlagDir | 1);
  root.first_child = 1;
  root.child_count = static_cast<uint32_t>(n);
  t.names = "/";
  t.nodes.push_back(root);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = std::to_string(i);
    Node f;
    f.parent = 0;
    f.size = 1;
    f.name_offset = static_cast<uint32_t>(t.names.size());
    f.flags = static_cast<uint16_t>(name.size());
    t.names += name;
    t.nodes.push_back(f);
  }
  OwnerCalls calls;
  // The file name serves as the key, which makes each file an owner of its own.
  calls.key_of = [](const std::string& p) -> std::expected<std::string, os::OsError> {
    return p.substr(p.rfind('/') + 1);
  };
  // All owners share one name, so rows must be kept apart by key and not by name.
  calls.name_of = [](const std::string&) -> std::optional<std::string> { return "x"; };
  OwnersJob job;
  OwnersResult r = count_owners(t, 0, job, calls);
  EXPECT_EQ(r.rows.size(), kMaxOwners);
  // The two files whose owners no longer fit are counted as unreadable instead of being added to
  // another owner.
  EXPECT_EQ(r.unreadable, 2u);
  std::vector<bool> seen(kMaxOwners);
  for (const OwnerRow& row : r.rows) {
    EXPECT_FALSE(seen[row.owner]) << row.owner;
    seen[row.owner] = true;
    EXPECT_EQ(row.files, 1u);
  }
  // The map has entries just for the files that were given an owner.
  EXPECT_EQ(r.owner_map.size(), kMaxOwners);
}

}  // namespace
}  // namespace kv
