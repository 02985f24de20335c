// Identical folders on a fixture: copies under other names, a copy made of hard links, a change
// in the middle of a large file, nested repeats, exact names, and the size floor.
#include "core/dupes/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void make_copy(const std::string& r, const std::string& name, const std::string& x,
               const std::string& y) {
  write(r + "/" + name + "/x.bin", x);
  write(r + "/" + name + "/s.txt", "small");
  write(r + "/" + name + "/sub/y.bin", y);
  fs::create_directories(r + "/" + name + "/.bin");
  fs::create_symlink("../sub/y.bin", r + "/" + name + "/.bin/tool");
}

using Groups = std::set<std::set<std::string>>;

Groups run(const std::string& r, const std::vector<uint8_t>& zones = {}) {
  auto st = kv::new_scan_state(r);
  EXPECT_TRUE(st.has_value());
  kv::walk_tree(*st, {});
  const kv::Tree& t = (*st)->tree;
  kv::HashCache cache;
  std::mutex m;
  kv::JobProgress p;
  auto content = kv::folder_content_groups(
      kv::folder_structure_signatures(t, 0, zones, kv::kDupFolderMinSize), cache, m, p);
  Groups out;
  for (const auto& g : kv::dup_folder_groups(t, content)) {
    std::set<std::string> s;
    for (kv::NodeId id : g.ids) s.insert(kv::node_path_bytes(t, id).substr(r.size() + 1));
    out.insert(s);
  }
  return out;
}

TEST(IdenticalFolders, FindsCopiesAndOnlyCopies) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  const std::string x = random_bytes(300000, 1), y = random_bytes(1100000, 2);
  make_copy(r, "A", x, y);
  make_copy(r, "B copy", x, y);
  // Made of hard links to A: the same files seen twice, not a copy.
  for (const char* f : {"x.bin", "s.txt", "sub/y.bin"}) {
    fs::create_directories(r + "/C/sub");
    fs::create_hard_link(r + "/A/" + f, r + "/C/" + f);
  }
  fs::create_directories(r + "/C/.bin");
  fs::create_symlink("../sub/y.bin", r + "/C/.bin/tool");
  // One byte changed in the middle of the large file, where the sampled digest does not look.
  std::string x2 = x;
  x2[150000] ^= 1;
  make_copy(r, "D", x2, y);
  // The same folder below a parent that is no copy.
  write(r + "/F/sub/y.bin", y);
  // A name that differs in letter case only is another name here.
  write(r + "/G/X.bin", x);
  write(r + "/G/s.txt", "small");
  write(r + "/G/sub/y.bin", y);
  // The size floor: one byte short, and exactly the floor.
  const std::string floor_less = random_bytes(1048575, 3), floor = random_bytes(1048576, 4);
  write(r + "/H1/f", floor_less);
  write(r + "/H2/f", floor_less);
  write(r + "/I1/f", floor);
  write(r + "/I2/f", floor);

  // C and A are one folder seen twice, and so are C/sub and A/sub: the first by path is
  // listed, and the group below lists the same names as the group above, never the other ones.
  const Groups want = {
      {"A", "B copy"}, {"A/sub", "B copy/sub", "D/sub", "F/sub", "G/sub"}, {"I1", "I2"}};
  EXPECT_EQ(run(r), want);
}

TEST(IdenticalFolders, ZonesAreNeverEntered) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  const std::string y = random_bytes(1100000, 2);
  write(r + "/p1/node_modules/m/y.bin", y);
  write(r + "/p2/node_modules/m/y.bin", y);
  auto st = kv::new_scan_state(r);
  kv::walk_tree(*st, {});
  const kv::Tree& t = (*st)->tree;
  std::vector<uint8_t> zones(t.node_count(), 0);
  for (kv::NodeId id = 0; id < t.node_count(); ++id) {
    const std::string p = kv::node_path_bytes(t, id);
    if (p.find("node_modules") != std::string::npos) zones[id] = 1;
  }
  kv::HashCache cache;
  std::mutex m;
  kv::JobProgress p;
  auto groups = kv::dup_folder_groups(
      t, kv::folder_content_groups(
             kv::folder_structure_signatures(t, 0, zones, kv::kDupFolderMinSize), cache, m, p));
  // The projects still match: the zone folder enters their signature by name, size and kind.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ids.size(), 2u);
  const std::string a = kv::node_path_bytes(t, groups[0].ids[0]);
  EXPECT_EQ(a.substr(r.size() + 1), "p1");
}

}  // namespace

namespace {

TEST(IdenticalFolders, AgreeWithRmlintOnCopies) {
  if (std::system("command -v rmlint >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "rmlint is not installed";
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  // No empty or linked files: rmlint compares those otherwise.
  const std::string x = random_bytes(1200000, 7), y = random_bytes(1100000, 8),
                    z = random_bytes(1300000, 9);
  for (const char* d : {"P", "Q copy"}) {
    write(r + "/" + d + "/x.bin", x);
    write(r + "/" + d + "/sub/y.bin", y);
  }
  for (const char* d : {"S", "T", "deep/U"}) write(r + "/" + d + "/z.bin", z);
  write(r + "/V/x.bin", x);  // only part of P: no copy of it
  Groups theirs;
  FILE* p = ::popen(
      ("cd '" + env.root() + "' && rmlint -D -j -T dd -o fdupes:stdout '" + r + "' 2>/dev/null")
          .c_str(),
      "r");
  ASSERT_TRUE(p);
  std::set<std::string> cur;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) {
      if (cur.size() > 1) theirs.insert(cur);
      cur.clear();
    } else {
      cur.insert(line.substr(r.size() + 1));
    }
  }
  if (cur.size() > 1) theirs.insert(cur);
  ::pclose(p);
  const Groups want = {{"P", "Q copy"}, {"S", "T", "deep/U"}};
  EXPECT_EQ(theirs, want) << "rmlint";
  EXPECT_EQ(run(r), want) << "ours";
}

}  // namespace
