// The duplicate finder on a fixture full of traps, against jdupes, rdfind and rmlint on the
// same files (groups compared as sets of inodes), and the tables of wasted space and zones.
#include "core/dupes/finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/index/tree_ops.h"
#include "core/scan/scan_state.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"

namespace {

using Groups = std::set<std::set<uint64_t>>;  // groups as sets of inodes

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes the traps; returns nothing, the truth is what the oracles agree on.
void make_fixture(const std::string& r) {
  const std::string big = random_bytes(300000, 1);
  write(r + "/a/big1", big);
  write(r + "/b/big2", big);
  write(r + "/c/deep/big3", big);
  // Same size, other content.
  write(r + "/a/other", random_bytes(300000, 2));
  // Same first and last 64 KiB, another middle.
  std::string mid = big;
  mid[150000] ^= 1;
  write(r + "/b/middle", mid);
  // 131,073 bytes differing only at byte 65,536, which the sampled digest skips.
  const std::string edge = random_bytes(131073, 3);
  std::string edge2 = edge;
  edge2[65536] ^= 1;
  write(r + "/edge1", edge);
  write(r + "/edge2", edge2);
  // Small files read whole by the quick digest.
  write(r + "/s1.txt", "small same");
  write(r + "/d/s2.txt", "small same");
  write(r + "/d/s3.txt", "small diff");
  // Two names of one file and one copy of it.
  write(r + "/h/orig", random_bytes(5000, 4));
  ::link((r + "/h/orig").c_str(), (r + "/h/second").c_str());
  write(r + "/h/copy", random_bytes(5000, 4));
  // Two names of one file alone are no duplicates.
  write(r + "/k/only", random_bytes(7000, 5));
  ::link((r + "/k/only").c_str(), (r + "/k/only2").c_str());
  // Empty files.
  write(r + "/e1", "");
  write(r + "/e2", "");
}

Groups tool_groups(const std::string& cmd, const std::string& sep_kind) {
  Groups out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::set<uint64_t> cur;
  char buf[4096];
  std::map<std::string, std::set<uint64_t>> rd;
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (sep_kind == "blank") {
      if (line.empty()) {
        if (cur.size() > 1) out.insert(cur);
        cur.clear();
      } else {
        cur.insert(inode_of(line));
      }
    } else {  // rdfind's results: duptype id depth size device inode priority name
      if (line.empty() || line[0] == '#') continue;
      std::istringstream in(line);
      std::string type, id, depth, size, dev, ino, prio;
      in >> type >> id >> depth >> size >> dev >> ino >> prio;
      if (id[0] == '-') id = id.substr(1);
      rd[id].insert(std::stoull(ino));
    }
  }
  if (cur.size() > 1) out.insert(cur);
  for (auto& [id, g] : rd)
    if (g.size() > 1) out.insert(g);
  ::pclose(p);
  return out;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::shared_ptr<kv::ScanState> scan(const std::string& root) {
  auto st = kv::new_scan_state(root);
  EXPECT_TRUE(st.has_value());
  kv::walk_tree(*st, {});
  return *st;
}

Groups our_groups(const kv::Tree& t, const std::vector<kv::DupeGroup>& groups) {
  Groups out;
  for (const auto& g : groups) {
    std::set<uint64_t> s;
    for (uint32_t id : g.ids) s.insert(inode_of(kv::node_path_bytes(t, id)));
    out.insert(s);
  }
  return out;
}

TEST(DupeFinder, AgreesWithOtherFindersOnTraps) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  make_fixture(r);
  auto st = scan(r);
  const kv::Tree& t = st->tree;
  // Changed since the scan: a copy grows, another is swapped for a FIFO.
  write(r + "/grown", "small same");
  auto st2 = scan(r);
  std::ofstream(r + "/grown", std::ios::app) << "more";
  write(r + "/fifo-was-here", "small same");
  auto st3 = scan(r);
  ::unlink((r + "/fifo-was-here").c_str());
  ::mkfifo((r + "/fifo-was-here").c_str(), 0644);

  kv::HashCache cache;
  kv::JobProgress p;
  auto groups = kv::find_duplicates(kv::collect_dupe_candidates(st3->tree, 0, 0, {}), cache, p);
  EXPECT_EQ(p.stage.load(), 3);
  const Groups ours = our_groups(st3->tree, groups);
  const Groups truth = {
      {inode_of(r + "/a/big1"), inode_of(r + "/b/big2"), inode_of(r + "/c/deep/big3")},
      {inode_of(r + "/s1.txt"), inode_of(r + "/d/s2.txt")},
      {inode_of(r + "/h/orig"), inode_of(r + "/h/copy")},
  };
  EXPECT_EQ(ours, truth);
  // The three copies: two can go. The linked file frees nothing, so its group frees one copy.
  for (const auto& g : groups) {
    if (g.size == 300000) {
      EXPECT_EQ(g.wasted, 600000u);
    }
    if (g.size == 5000) {
      EXPECT_EQ(g.wasted, 5000u);
    }
  }
  (void)t;
  (void)st2;

  const std::string tools_root = env.root() + "/tools";
  std::filesystem::remove(r + "/grown");
  std::filesystem::remove(r + "/fifo-was-here");
  if (have("jdupes")) {
    EXPECT_EQ(tool_groups("jdupes -r -q '" + r + "' 2>/dev/null", "blank"), truth) << "jdupes";
  }
  if (have("rdfind")) {
    std::filesystem::create_directories(tools_root);
    const std::string res = tools_root + "/results.txt";
    std::system(("rdfind -outputname '" + res + "' '" + r + "' >/dev/null 2>&1").c_str());
    EXPECT_EQ(tool_groups("cat '" + res + "'", "rdfind"), truth) << "rdfind";
  }
  if (have("rmlint")) {
    EXPECT_EQ(tool_groups("cd '" + env.root() + "' && rmlint -T df -L -o fdupes:stdout '" + r +
                              "' 2>/dev/null",
                          "blank"),
              truth)
        << "rmlint";
  }
}

TEST(DupeFinder, CacheSparesReadsAndCancelKeepsWhatIsDone) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  make_fixture(r);
  auto st = scan(r);
  kv::HashCache cache;
  kv::JobProgress first;
  auto g1 = kv::find_duplicates(kv::collect_dupe_candidates(st->tree, 0, 0, {}), cache, first);
  EXPECT_GT(first.read_bytes.load(), 0u);
  kv::JobProgress second;
  auto g2 = kv::find_duplicates(kv::collect_dupe_candidates(st->tree, 0, 0, {}), cache, second);
  EXPECT_EQ(second.read_bytes.load(), 0u);
  EXPECT_EQ(our_groups(st->tree, g1), our_groups(st->tree, g2));
  kv::JobProgress cancelled;
  cancelled.cancelled = true;
  auto g3 = kv::find_duplicates(kv::collect_dupe_candidates(st->tree, 0, 0, {}), cache, cancelled);
  EXPECT_TRUE(g3.empty());
  EXPECT_EQ(cancelled.stage.load(), 3);
}

TEST(DupeFinder, CandidatesBySizeAndExtension) {
  kvtest::TempEnv env;
  const std::string r = env.root() + "/fix";
  write(r + "/m1.GGUF", "model");
  write(r + "/m2.gguf", "model");
  write(r + "/noext", "model");
  write(r + "/big1", std::string(2000, 'x'));
  write(r + "/big2", std::string(2000, 'x'));
  auto st = scan(r);
  const kv::Tree& t = st->tree;
  struct Case {
    uint64_t min;
    std::vector<std::string> exts;
    std::vector<size_t> sizes;  // of the groups, largest first
  } cases[] = {{0, {}, {2000, 5}},
               {1000, {}, {2000}},
               {0, {"gguf"}, {5}},
               {0, {"gguf", ""}, {2000, 5}},
               {0, {"GGUF"}, {}}};
  for (const Case& c : cases) {
    auto groups = kv::collect_dupe_candidates(t, 0, c.min, c.exts);
    std::vector<size_t> sizes;
    for (const auto& g : groups) sizes.push_back(g.front().size);
    EXPECT_EQ(sizes, c.sizes);
  }
  // The name is lowered before its extension is compared; a name without a dot has "".
  auto groups = kv::collect_dupe_candidates(t, 0, 0, {"gguf", ""});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].size(), 3u);
}

TEST(DupeFinder, WastedCountsOnlyWhatDeletingFrees) {
  struct Case {
    std::vector<uint32_t> links;
    uint64_t wasted;
  } cases[] = {{{1, 1, 1}, 20}, {{2, 1}, 10}, {{2, 2}, 0}, {{3, 1, 1}, 20}, {{1, 1}, 10}};
  for (const Case& c : cases) EXPECT_EQ(kv::wasted_bytes(10, c.links), c.wasted);
}

TEST(DupeFinder, ZonesSplitGroups) {
  auto group = [](std::vector<uint32_t> ids, std::vector<uint32_t> links) {
    kv::DupeGroup g;
    g.ids = ids;
    g.links = links;
    g.size = 10;
    g.wasted = kv::wasted_bytes(10, links);
    return g;
  };
  std::vector<uint8_t> zones = {0, 0, 0, 1, 2, 3};
  auto split = kv::split_program_copies({group({0, 1, 2}, {1, 1, 1}), group({3, 0, 1}, {1, 1, 1}),
                                         group({2, 4, 5}, {1, 1, 1}), group({0, 1, 9}, {2, 1, 1})},
                                        zones);
  ASSERT_EQ(split.normal.size(), 3u);
  ASSERT_EQ(split.programs.size(), 1u);
  // All outside: two can go.
  EXPECT_EQ(split.normal[0].wasted, 20u);
  EXPECT_TRUE(split.normal[0].locked.empty());
  // One linked outside plus two single ones (id 9 beyond the zones counts as outside).
  EXPECT_EQ(split.normal[1].wasted, 20u);
  // Two outside, one inside: the outside first, the inside locked, one copy wasted.
  EXPECT_EQ(split.normal[2].ids, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(split.normal[2].locked, (std::vector<uint32_t>{3}));
  EXPECT_EQ(split.normal[2].wasted, 10u);
  // One outside, two inside: program copies, ids kept.
  EXPECT_EQ(split.programs[0].ids, (std::vector<uint32_t>{2, 4, 5}));
  EXPECT_EQ(split.programs[0].locked, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(split.programs[0].wasted, 20u);
}

}  // namespace
