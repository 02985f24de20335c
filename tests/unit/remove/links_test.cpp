/*
 * Checks how many bytes a deletion gives back when files have several hard links, and how a
 * selection is cut down to its top-level items. Candidates, written by hand or collected from a
 * built tree, go through honest_pass with a step that answers for each path with its identity and
 * link count. A fake step and a fake clock make failures and time limits repeatable, while one
 * test asks the disk about real links. The figures rest on one rule: a file with several names
 * counts as freed only when all of them are selected.
 */
#include "core/remove/links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/remove/selection.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

using namespace kv::remove;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = 1073741824;

// Puts every file in top and leaves sample empty, so without a time limit each name is queried and
// the result is not an estimate.
LinkCandidates record(std::vector<std::pair<std::string, uint64_t>> files) {
  LinkCandidates c;
  for (auto& [p, s] : files) {
    c.top.push_back({p, s});
    c.listed_bytes += s;
  }
  c.files = files.size();
  return c;
}

// A fake file system: path -> identity and links; paths not in it fail.
StatStep fake(std::map<std::string, FileLinks> fs) {
  // The map is captured by value because the returned step outlives the argument.
  return [fs](const std::string& p) -> std::optional<FileLinks> {
    auto it = fs.find(p);
    if (it == fs.end()) return std::nullopt;
    return it->second;
  };
}

HonestResult one(const LinkCandidates& r, const StatStep& step, StatLimits limits = {}) {
  HonestProgress progress;
  return honest_pass({r}, progress, step, limits).at(0);
}

}  // namespace

TEST(Links, FreedSpaceAcrossLinkGroups) {
  auto step = fake({{"/a", {1, 10, 3}},
                    {"/b", {1, 10, 3}},
                    {"/c", {1, 10, 3}},
                    {"/single", {1, 11, 1}},
                    {"/other-dev", {2, 10, 2}},
                    {"/other-dev2", {3, 10, 2}}});
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> files;
    uint64_t listed, freed, linked, errors;
  } cases[] = {
      {"single links", {{"/single", 7}}, 7, 7, 0, 0},
      {"two of three names", {{"/a", kGiB}, {"/b", kGiB}}, 2 * kGiB, 0, 2, 0},
      {"all three names", {{"/a", kGiB}, {"/b", kGiB}, {"/c", kGiB}}, 3 * kGiB, kGiB, 3, 0},
      {"equal inodes on two devices", {{"/other-dev", 5}, {"/other-dev2", 5}}, 10, 0, 2, 0},
      {"all failing", {{"/x", 4}, {"/y", 6}}, 10, 10, 0, 2},
      {"nothing", {}, 0, 0, 0, 0},
  };
  // Failed queries still count as checked, and their bytes as freed: /x and /y give 4 + 6 = 10
  // with two errors.
  for (auto& c : cases) {
    auto h = one(record(c.files), step);
    EXPECT_EQ(h.listed, c.listed) << c.what;
    EXPECT_EQ(h.freed, c.freed) << c.what;
    EXPECT_EQ(h.shared, c.listed - c.freed) << c.what;
    EXPECT_EQ(h.linked, c.linked) << c.what;
    EXPECT_EQ(h.errors, c.errors) << c.what;
    EXPECT_EQ(h.checked, c.files.size()) << c.what;
    EXPECT_FALSE(h.estimated) << c.what;
  }
  HonestProgress p;
  // Two bytes short of 2 GiB: two thirds of 1 GiB rounds down to 715827882, and three names make
  // 2147483646.
  EXPECT_EQ(double_counted_estimate(record({{"/a", kGiB}, {"/b", kGiB}, {"/c", kGiB}}), p, step),
            2147483646u);
}

TEST(Links, CapSampleAndTimeLimit) {
  kvtest::TreeBuilder b("/data");
  // Sizes and blocks apart, so that the largest by blocks are the ones taken whole.
  for (int i = 0; i < 25000; ++i)
    b.file("d/f" + std::to_string(i), 5000 - i % 1000, {.alloc = 1 + uint64_t(i % 1000)});
  b.file("empty", 0);
  kv::Tree tree = b.build();
  auto recs = hardlink_candidates(tree, {{0}}, 20000);
  ASSERT_EQ(recs.size(), 1u);
  // The empty file is not among the candidates.
  EXPECT_EQ(recs[0].files, 25000u);
  // The 2000 largest and 18000 sampled names together fill the cap of 20000.
  EXPECT_EQ(recs[0].top.size(), 2000u);
  EXPECT_EQ(recs[0].sample.size(), 18000u);
  // A file with 1000 allocated bytes has an apparent size of only 4001, so this front entry shows
  // that allocation decides the order.
  EXPECT_EQ(recs[0].top.front().size, 1000u);
  HonestProgress progress;
  // All names share one identity, yet a link count of 1 makes each count in full instead of being
  // grouped.
  auto all_single = [](const std::string&) { return std::optional<FileLinks>(FileLinks{1, 1, 1}); };
  auto h = honest_pass(recs, progress, all_single, {}).at(0);
  EXPECT_EQ(progress.to_check.load(), 20000u);
  EXPECT_TRUE(h.estimated);
  EXPECT_EQ(h.freed, h.listed);

  // A clock that has already run past the limit: the floor of 50 names still holds.
  auto t0 = std::chrono::steady_clock::now();
  int calls = 0;
  std::mutex m;
  StatLimits late{2, std::chrono::seconds(10), [&] {
                    // The pass may read the clock from both of its threads, so the counter needs
                    // the lock.
                    std::lock_guard lk(m);
                    return t0 + std::chrono::seconds(calls++ == 0 ? 0 : 60);
                  }};
  std::vector<std::pair<std::string, uint64_t>> many;
  for (int i = 0; i < 500; ++i) many.push_back({"/f" + std::to_string(i), 10});
  auto t = one(record(many), all_single, late);
  EXPECT_TRUE(t.timed_out);
  EXPECT_TRUE(t.estimated);
  EXPECT_GE(t.checked, 50u);
  EXPECT_LT(t.checked, 500u);
  EXPECT_EQ(t.freed, 5000u);  // extrapolated from the queried names
}

TEST(Links, RealHardLinksOnDisk) {
  kvtest::TempEnv env;
  const std::string a = env.path("a"), b = env.path("b");
  std::ofstream(a) << std::string(4096, 'x');
  ASSERT_EQ(std::system(("ln '" + a + "' '" + b + "'").c_str()), 0);
  // The name b still holds the blocks, so removing a alone frees nothing.
  auto only_a = one(record({{a, 4096}}), link_stat_by_name);
  EXPECT_EQ(only_a.freed, 0u);
  auto both = one(record({{a, 4096}, {b, 4096}}), link_stat_by_name);
  EXPECT_EQ(both.freed, 4096u);
  EXPECT_EQ(both.shared, 4096u);
}

TEST(Selection, TopLevelItems) {
  kv::Tree tree = kvtest::TreeBuilder("/data").file("a/x", 1).file("a/y", 2).file("b/z", 3).build();
  auto id = [&](const char* p) { return *kv::find_by_path(tree, p); };
  const kv::NodeId a = id("/data/a"), x = id("/data/a/x"), b = id("/data/b"), z = id("/data/b/z");
  // x falls under a, its repeat is dropped too, and 999 is no node of this tree.
  EXPECT_EQ(top_level_selection(tree, {x, a, x, z, 999}), (std::vector<kv::NodeId>{a, z}));
  kv::remove_subtree(tree, b);
  // A removed folder hides what was chosen inside it, and goes itself.
  EXPECT_EQ(top_level_selection(tree, {b, z, x}), (std::vector<kv::NodeId>{x}));
  EXPECT_EQ(drive_root_form("/"), "/");
  EXPECT_EQ(drive_root_form(""), "");
}
