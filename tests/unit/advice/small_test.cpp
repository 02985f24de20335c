#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/advice/row_lists.h"
#include "core/advice/small.h"
#include "core/advice/zones.h"
#include "core/index/mutate.h"
#include "core/index/path_table.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The order of the small-items lists made the plain way, from display paths copied out of the
// tree: the delete plan's test on each, then the paths' lower-cased forms sorted, equal keys in
// the order given. What offerable_in_path_order must give.
std::vector<NodeId> offerable_by_display(const std::vector<NodeId>& ids,
                                         const std::vector<std::string>& display,
                                         const remove::ProtectEnv& env) {
  const std::vector<bool> blocked = plan_would_block(display, env);
  std::vector<std::pair<std::string, size_t>> keyed;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!blocked[i]) keyed.emplace_back(lower_text(display[i]), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<NodeId> out;
  for (const auto& [key, at] : keyed) out.push_back(ids[at]);
  return out;
}

// The same from the paths of a PathTable (one per id, from `first` on).
std::vector<NodeId> offerable_by_path(const std::vector<NodeId>& ids, const PathTable& paths,
                                      size_t first, const remove::ProtectEnv& env) {
  std::vector<std::string> display(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) display[i] = paths.display(first + i);
  return offerable_by_display(ids, display, env);
}

std::vector<std::string> paths_of(const Tree& t, const std::vector<NodeId>& ids) {
  std::vector<std::string> out;
  for (NodeId id : ids) out.push_back(full_path(t, id));
  std::sort(out.begin(), out.end());
  return out;
}

SmallLists lists_below(const Tree& t, NodeId start) {
  return small_stuff_lists(t, start, zones_of_subtree(t, 0), keep_marks_of(t));
}

TEST(SmallStuff, ScannedFolderWithSpecialFiles) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/tmp/fix";
  fs::create_directories(r + "/outer/inner/innermost");
  fs::create_directories(r + "/outer/inner2");
  fs::create_directories(r + "/withzero");
  fs::create_directories(r + "/withfifo");
  fs::create_directories(r + "/withsock");
  fs::create_directories(r + "/proj/node_modules/pkg/empty");
  std::ofstream(r + "/withzero/blank.txt");
  std::ofstream(r + "/withzero/.gitkeep");
  std::ofstream(r + "/withzero/db-wal");
  std::ofstream(r + "/Thumbs.db");
  std::ofstream(r + "/proj/node_modules/pkg/zero.js");
  std::ofstream(r + "/photo.JPG") << "0123456789";
  ASSERT_EQ(::mkfifo((r + "/withfifo/pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = r + "/withsock/s.sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto st = new_scan_state(r);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  ::close(s);
  const Tree& t = (*st)->tree;

  SmallLists l = lists_below(t, 0);
  // The outer folder of nested empty folders stands for all of them; a folder holding only a
  // FIFO or a socket is not empty, and neither special file is a zero-byte file.
  EXPECT_EQ(paths_of(t, l.empty_dirs), (std::vector<std::string>{r + "/outer"}));
  EXPECT_EQ(paths_of(t, l.zero_files),
            (std::vector<std::string>{r + "/Thumbs.db", r + "/withzero/blank.txt"}));

  auto checkable = checkable_files(t, 0, zones_of_subtree(t, 0), keep_marks_of(t));
  ASSERT_EQ(checkable.size(), 1u);
  EXPECT_EQ(full_path(t, checkable[0].first), r + "/photo.JPG");
  EXPECT_EQ(checkable[0].second, static_cast<uint8_t>(CheckKind::Jpeg));
}

TEST(SmallStuff, WhatIsLeftOut) {
  Tree t = kvtest::TreeBuilder("/d")
               .dir("keep/empty")
               .dir("gone/empty")
               .dir("denied", {.flags = kFlagDenied})
               .dir("pending", {.flags = kFlagPending})
               .dir("app/.git/refs")
               .file("app/.git/HEAD", 0)
               .dir("link", {.flags = kFlagReparse})
               .file("z/package.lock", 0)
               .file("z/x.pid", 0)
               .file("z/.GITIGNORE", 0)
               .file("z/__init__.py", 0)
               .file("z/data-journal", 0)
               .file("z/a.bin", 1)
               .build();
  NodeId keep = *find_by_path(t, "/d/keep");
  t.tag_map[keep] = kTagKeep;
  remove_subtree(t, *find_by_path(t, "/d/gone"));
  SmallLists l = lists_below(t, 0);
  // Denied and pending folders are entered, never listed; zones, keep marks, removed items,
  // links and marker files stay out.
  EXPECT_TRUE(l.empty_dirs.empty()) << paths_of(t, l.empty_dirs).front();
  EXPECT_TRUE(l.zero_files.empty()) << paths_of(t, l.zero_files).front();

  // The start folder itself is never listed, even when empty; a file as start gives nothing.
  Tree e = kvtest::TreeBuilder("/e").dir("only").file("f", 0).build();
  NodeId only = *find_by_path(e, "/e/only");
  EXPECT_TRUE(lists_below(e, only).empty_dirs.empty());
  SmallLists f = lists_below(e, *find_by_path(e, "/e/f"));
  EXPECT_TRUE(f.empty_dirs.empty() && f.zero_files.empty());
}

// The pass in steps, run to its end with steps of `ids` node ids (0: one step).
SmallFinds pass_in_steps(const Tree& t, NodeId start, size_t ids) {
  SmallStuffPass pass(t, start);
  int steps = 0;
  while (!pass.step(t, ids)) ++steps;
  if (ids == 0) {
    EXPECT_EQ(steps, 0);
  }
  return std::move(pass.finds());
}

// Both lists and the count of the pass, in steps of every size, against the walk that skips the
// zones of the whole tree.
void expect_pass_finds_zoned_walk(const Tree& t, NodeId s, const std::string& what) {
  const std::vector<uint8_t> zones = zones_of_subtree(t, 0);
  size_t checkable = 0;
  const SmallLists want = small_stuff_scan(t, s, zones, keep_marks_of(t), checkable);
  for (size_t ids :
       {size_t{0}, size_t{1}, size_t{5}, size_t{1} << 13, (size_t{1} << 13) + 1, size_t{40000}}) {
    const SmallFinds got = pass_in_steps(t, s, ids);
    EXPECT_EQ(got.lists.empty_dirs, want.empty_dirs) << what << ", steps of " << ids;
    EXPECT_EQ(got.lists.zero_files, want.zero_files) << what << ", steps of " << ids;
    EXPECT_EQ(got.checkable.size(), checkable) << what << ", steps of " << ids;
  }
}

TEST(SmallStuff, ThePassInStepsFindsWhatTheZonedWalkFinds) {
  // The pass judges a folder's zone as it meets it instead of reading the whole tree's zone
  // table, which must leave the lists and the count of the walk that skips the zones, wherever
  // it starts: above, inside and beside zones, in a kept folder, at a file.
  Tree t = kvtest::TreeBuilder("/d")
               .dir("app/node_modules/pkg/empty")
               .file("app/node_modules/pkg/zero.js", 0)
               .file("app/node_modules/pkg/a.png", 5)
               .dir("app/.git/refs")
               .file("app/.git/HEAD", 0)
               .file("app/src/b.jpg", 5)
               .file("app/src/blank", 0)
               .dir("app/src/none")
               .dir("kept/empty")
               .file("kept/c.zip", 5)
               .dir("link", {.flags = kFlagReparse})
               .dir("denied", {.flags = kFlagDenied})
               .file("top.gif", 5)
               .file("top0", 0)
               .build();
  t.tag_map[*find_by_path(t, "/d/kept")] = kTagKeep;
  for (const char* start : {"/d", "/d/app", "/d/app/node_modules", "/d/app/node_modules/pkg",
                            "/d/app/src", "/d/kept", "/d/top0", "/d/link"})
    expect_pass_finds_zoned_walk(t, *find_by_path(t, start), start);
  const SmallFinds all = pass_in_steps(t, 0, 1);
  EXPECT_EQ(paths_of(t, all.lists.empty_dirs), (std::vector<std::string>{"/d/app/src/none"}));
  EXPECT_EQ(paths_of(t, all.lists.zero_files),
            (std::vector<std::string>{"/d/app/src/blank", "/d/top0"}));
  EXPECT_EQ(all.checkable.size(), 2u);
  // A root that lies in a zone itself lists nothing.
  const Tree usr = kvtest::TreeBuilder("/usr").dir("share/empty").file("lib/zero", 0).build();
  EXPECT_TRUE(pass_in_steps(usr, 0, 0).lists.empty_dirs.empty());
  EXPECT_TRUE(pass_in_steps(usr, 0, 1).lists.zero_files.empty());
}

TEST(SmallStuff, ThePassOverALargeTreeFindsWhatTheZonedWalkFinds) {
  // Enough nodes for the pass to be split in parts and steps, with every kind of find, of
  // skipped folder and of zone spread over them.
  kvtest::TreeBuilder b("/big");
  for (int d = 0; d < 300; ++d) {
    const std::string dir = "d" + std::to_string(d % 7) + "/s" + std::to_string(d) +
                            (d % 23 == 0   ? "/node_modules"
                             : d % 29 == 0 ? "/.git"
                                           : "");
    for (int f = 0; f < 150; ++f) {
      const int k = (d * 150 + f) % 11;
      const std::string name = dir + "/f" + std::to_string(f);
      if (k == 0)
        b.file(name + ".png", 3);
      else if (k == 1)
        b.file(name, 0);
      else if (k == 2)
        b.file(name + ".lock", 0);
      else if (k == 3)
        b.dir(name + "/e/e");
      else if (k == 4)
        b.dir(name, {.flags = kFlagReparse});
      else if (k == 5)
        b.dir(name, {.flags = kFlagPending});
      else if (k == 6 && f % 5 == 0)
        b.file(name + "/go/pkg/mod/z", 0);
      else if (k == 6 && f % 5 == 1)
        b.file(name + "/Cargo.toml", 1).file(name + "/target/z", 0);
      else if (k == 6 && f % 5 == 2)
        b.dir(name + "/target/empty");
      else
        b.file(name + ".txt", 9);
    }
  }
  Tree t = b.build();
  ASSERT_GT(t.node_count(), size_t{3} << 13);
  t.tag_map[*find_by_path(t, "/big/d3")] = kTagKeep;
  remove_subtree(t, *find_by_path(t, "/big/d4/s4"));
  for (const char* start : {"/big", "/big/d1", "/big/d2/s9", "/big/d0/s0/node_modules"}) {
    const NodeId s = *find_by_path(t, start);
    expect_pass_finds_zoned_walk(t, s, start);
    size_t checkable = 0;
    const SmallLists want =
        small_stuff_scan(t, s, zones_of_subtree(t, 0), keep_marks_of(t), checkable);
    if (std::string_view(start) != "/big/d0/s0/node_modules") {
      EXPECT_FALSE(want.empty_dirs.empty() || want.zero_files.empty() || checkable == 0) << start;
    }
  }
}

TEST(SmallStuff, CheckKindsByExtension) {
  struct Case {
    const char* name;
    uint64_t size;
    int kind;  // -1: not checkable
  } cases[] = {
      {"photo.JPG", 10, 1}, {"photo.jpg", 0, -1}, {"archive.tar.gz", 9, -1}, {".png", 4, 0},
      {"a.jfif", 3, 1},     {"b.GIF", 3, 2},      {"c.bmp", 3, 3},           {"d.webp", 3, 4},
      {"e.docx", 3, 5},     {"f.xlsx", 3, 5},     {"g.pptx", 3, 5},          {"h.zip", 3, 5},
      {"README", 7, -1},    {"i.jpg.txt", 3, -1},
  };
  for (const Case& c : cases) {
    Tree t = kvtest::TreeBuilder("/c").file(c.name, c.size).build();
    auto got = checkable_files(t, 0, std::vector<uint8_t>(t.node_count()), keep_marks_of(t));
    if (c.kind < 0) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].second, c.kind) << c.name;
    }
  }
}

TEST(SmallStuff, RowsInCaseFoldedPathOrder) {
  Tree t =
      kvtest::TreeBuilder("/p").file("b", 0).file("A", 0).file("c/big", 0).file("C", 0).build();
  std::vector<NodeId> ids;
  for (const char* p : {"/p/b", "/p/c/big", "/p/C", "/p/A"}) ids.push_back(*find_by_path(t, p));
  RowGroup g = path_sorted_rows(t, ids, 2);
  EXPECT_EQ(g.total, 4u);
  ASSERT_EQ(g.ids.size(), 4u);
  EXPECT_EQ(full_path(t, g.ids[0]), "/p/A");
  EXPECT_EQ(full_path(t, g.ids[1]), "/p/b");
  EXPECT_EQ(full_path(t, g.ids[3]), "/p/c/big");  // a path before the paths it is a prefix of
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(g.rows[1].row.id, g.ids[1]);
  EXPECT_TRUE(path_sorted_rows(t, ids, 0).rows.empty());
  EXPECT_EQ(path_sorted_rows(t, ids, 0).ids.size(), 4u);
}

remove::ProtectEnv bare_protect_env(std::vector<std::string> mounts) {
  remove::ProtectEnv env;
  env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  env.mount_points = std::move(mounts);
  env.exists = [](const std::string&) { return false; };
  return env;
}

TEST(SmallStuff, OfferedListsKeepThePathOrder) {
  // Names equal once lower-cased, a name that is a prefix of another's path, names that are
  // not UTF-8 and capitals outside ASCII, in more than one folder.
  Tree t = kvtest::TreeBuilder("/p")
               .file("b", 0)
               .file("B", 0)
               .file("A", 0)
               .file("c/big", 0)
               .file("C", 0)
               .file("c\xff", 0)
               .file("\xc3(x", 0)
               .file("\xc3\x89t\xc3\xa9", 0)
               .file("\xc3\xa9t\xc3\xa9", 0)
               .file("e/\xce\xa3/f", 0)
               .file("e/\xcf\x83", 0)
               .file("\xce\x91\xce\xa3/x", 0)
               .file("\xce\x92\xce\xa3", 0)
               .file("E/g", 0)
               .dir("E/h")
               .build();
  std::vector<NodeId> ids;
  for (NodeId id = t.node_count(); id-- > 1;) ids.push_back(id);
  const remove::ProtectEnv env = bare_protect_env({"/"});
  const std::vector<NodeId> got =
      offerable_in_path_order(t, ids, remove::protected_roots(env), env);
  // The key of each id as the rows' order makes it; equal keys in the order given (here not
  // the ids' order).
  std::vector<std::pair<std::string, NodeId>> want;
  for (NodeId id : ids) want.emplace_back(lower_text(full_path(t, id)), id);
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i].second) << want[i].first;
  EXPECT_EQ(full_path(t, got[0]), "/p/A");
  EXPECT_EQ(lower_text(full_path(t, got[1])), lower_text(full_path(t, got[2])));
  // The same order as the rows made from the tree and from copied display paths.
  const RowGroup rows = path_sorted_rows(t, ids, 0);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(lower_text(full_path(t, rows.ids[i])), want[i].first);
  std::vector<std::string> display;
  for (NodeId id : ids) display.push_back(full_path(t, id));
  EXPECT_EQ(offerable_by_display(ids, display, env), got);
}

TEST(SmallStuff, ListsOfferNothingTheDeletePlanBlocks) {
  // The tree's root is a drive's mount point: its lost+found belongs to the file system, while
  // a folder of that name elsewhere is only a name.
  Tree t = kvtest::TreeBuilder("/srv/disk")
               .dir("lost+found")
               .dir("b-empty")
               .dir("sub/lost+found")
               .file("sub/keep.txt", 10)
               .file("A-zero", 0)
               .build();
  const remove::ProtectEnv env = bare_protect_env({"/", "/srv/disk"});
  SmallLists lists = small_stuff_lists(t, 0, zones_of_subtree(t, 0), keep_marks_of(t));
  ASSERT_EQ(lists.empty_dirs.size(), 3u);
  std::vector<NodeId> both = lists.empty_dirs;
  both.insert(both.end(), lists.zero_files.begin(), lists.zero_files.end());
  const PathTable paths(t, both);
  std::vector<std::string> offered;
  for (NodeId id : offerable_by_path(lists.empty_dirs, paths, 0, env))
    offered.push_back(full_path(t, id));
  EXPECT_EQ(offered, (std::vector<std::string>{"/srv/disk/b-empty", "/srv/disk/sub/lost+found"}));
  const std::vector<NodeId> zero =
      offerable_by_path(lists.zero_files, paths, lists.empty_dirs.size(), env);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(full_path(t, zero[0]), "/srv/disk/A-zero");
  // Made from the tree itself, the test leaves out the same.
  const remove::ProtectedRoots roots = remove::protected_roots(env);
  EXPECT_EQ(offerable_in_path_order(t, lists.empty_dirs, roots, env),
            offerable_by_path(lists.empty_dirs, paths, 0, env));
  EXPECT_EQ(offerable_in_path_order(t, lists.zero_files, roots, env), zero);
}

}  // namespace
}  // namespace kv
