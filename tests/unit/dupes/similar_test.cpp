// Similar folders and the folder comparison on a fixture of project copies.
#include "core/dupes/similar_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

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

constexpr size_t kMiB = 1 << 20;

struct Fixture {
  kvtest::TempEnv env;
  std::string r = env.root() + "/fix";
  std::shared_ptr<kv::ScanState> st;
  Fixture() {
    for (int k = 0; k < 3; ++k) {
      const std::string f = random_bytes(4 * kMiB, static_cast<unsigned>(k + 1));
      write(r + "/P1/src/f" + std::to_string(k), f);
      write(r + "/P2/src/f" + std::to_string(k), f);
      // Same names and sizes, other bytes: counted from the index, refused by the digests.
      write(r + "/P3/src/f" + std::to_string(k), random_bytes(4 * kMiB, 100 + k));
      // The very same files under a second name each: no space is shared.
      fs::create_directories(r + "/P4/src");
      fs::create_hard_link(r + "/P1/src/f" + std::to_string(k),
                           r + "/P4/src/f" + std::to_string(k));
    }
    write(r + "/P2/extra.bin", random_bytes(kMiB, 9));
    auto s = kv::new_scan_state(r);
    kv::walk_tree(*s, {});
    st = *s;
  }
  kv::NodeId id(const std::string& rel) { return *kv::find_by_path(st->tree, r + "/" + rel); }
  std::string rel(kv::NodeId id) { return kv::node_path_bytes(st->tree, id).substr(r.size() + 1); }
};

TEST(SimilarFolders, IndexEstimateThenDigestsDecide) {
  Fixture fx;
  const kv::Tree& t = fx.st->tree;
  const std::vector<uint8_t> zones;
  auto candidates = kv::similar_folder_candidates(t, 0, zones);
  std::set<std::set<std::string>> est;
  for (const auto& p : candidates) est.insert({fx.rel(p.a), fx.rel(p.b)});
  // Every pair of the four projects shares 12 MiB by name and size; their src folders are nested
  // in those pairs and dropped.
  EXPECT_EQ(est.size(), 6u);
  EXPECT_FALSE(est.count({"P1/src", "P2/src"}));

  kv::HashCache cache;
  std::mutex m;
  std::set<std::set<std::string>> checked;
  for (const auto& p : candidates) {
    kv::JobProgress progress, run;
    kv::Candidate c{p, kv::folder_file_pairs(t, p.a, p.b, zones)};
    if (auto s = kv::compare_folder_pair(c, cache, m, progress, run, 0.5)) {
      checked.insert({fx.rel(s->a), fx.rel(s->b)});
      if (fx.rel(s->a) == "P1" || fx.rel(s->b) == "P1") {
        EXPECT_EQ(s->shared, 12 * kMiB);
        EXPECT_NEAR(s->similarity, 12.0 / 13.0, 1e-9);
      }
    }
  }
  // P3 holds other bytes; P4 is P1 itself by hard links, so it shares no space with P1 but does
  // with P2, which is a real copy.
  const std::set<std::set<std::string>> want = {{"P1", "P2"}, {"P2", "P4"}};
  EXPECT_EQ(checked, want);
  // Those two set the very same files side by side: the list holds one of them.
  std::vector<kv::ScoredFolderPair> found;
  for (const auto& p : candidates) {
    kv::JobProgress progress, run;
    kv::Candidate c{p, kv::folder_file_pairs(t, p.a, p.b, zones)};
    if (auto s = kv::compare_folder_pair(c, cache, m, progress, run, 0.5)) found.push_back(*s);
  }
  const auto listed =
      kv::drop_twin_pairs(found, [&](kv::NodeId id) { return kv::node_path_bytes(t, id); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::set<std::string>({fx.rel(listed[0].a), fx.rel(listed[0].b)}),
            (std::set<std::string>{"P1", "P2"}));
}

TEST(SimilarFolders, ComparisonBuckets) {
  Fixture fx;
  // A change in the middle of a large file, where the sampled digest does not look.
  {
    std::fstream f(fx.r + "/P2/src/f1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * kMiB);
    f.put('!');
  }
  write(fx.r + "/P2/src/f2", random_bytes(5 * kMiB, 3));  // other size
  auto s = kv::new_scan_state(fx.r);
  kv::walk_tree(*s, {});
  fx.st = *s;
  const kv::Tree& t = fx.st->tree;
  const kv::NodeId a = fx.id("P1"), b = fx.id("P2");
  kv::HashCache cache;
  std::mutex m;
  kv::JobProgress progress;
  std::set<std::pair<kv::NodeId, kv::NodeId>> differing;
  for (const auto& p : kv::folder_file_pairs(t, a, b, {}))
    if (!kv::same_file_content(p, cache, m, progress)) differing.insert({p.id_a, p.id_b});
  auto cmp = kv::compare_folders(t, a, b, {}, [&](kv::NodeId x, kv::NodeId y) {
    return !differing.count({x, y});
  });
  EXPECT_EQ(cmp.only_a.count, 0u);
  EXPECT_EQ(cmp.only_b.count, 1u);
  EXPECT_EQ(cmp.only_b.top.at(0).first, "extra.bin");
  EXPECT_EQ(cmp.same.count, 1u);
  EXPECT_EQ(cmp.same.top.at(0).first, "src/f0");
  EXPECT_EQ(cmp.differ.count, 2u);
  EXPECT_EQ(cmp.differ.bytes, 4 * kMiB + 5 * kMiB);
  // The same folder on both sides: everything is the same.
  auto self = kv::compare_folders(t, a, a, {}, [](kv::NodeId, kv::NodeId) { return true; });
  EXPECT_EQ(self.same.count, 3u);
  EXPECT_EQ(self.only_a.count + self.only_b.count + self.differ.count, 0u);
}

// Buckets of more than 50 entries with many equal sizes, on both sides and in nested folders:
// the counts and sums of every entry, and as top the 50 largest, equal sizes in path order (what
// sorting the whole bucket by size, stably, then cutting it gives).
TEST(SimilarFolders, ComparisonBucketsKeepTheLargestInPathOrder) {
  kvtest::TreeBuilder tb("/r");
  std::vector<std::pair<std::string, uint64_t>> only_a, only_b, same, differ;
  for (int i = 0; i < 130; ++i) {
    const std::string rel =
        (i % 3 ? "s" + std::to_string(i % 4) + "/" : "") + "f" + std::to_string(i);
    const uint64_t size = 10 + i % 4;
    if (i % 5 == 0) {
      tb.file("A/" + rel, size);
      only_a.push_back({rel, size});
    } else if (i % 5 == 1) {
      tb.file("B/" + rel, size);
      only_b.push_back({rel, size});
    } else if (i % 5 == 2) {
      tb.file("A/" + rel, size).file("B/" + rel, size + 1);
      differ.push_back({rel, size + 1});
    } else {
      tb.file("A/" + rel, size).file("B/" + rel, size);
      same.push_back({rel, size});
    }
  }
  const kv::Tree t = tb.build();
  const kv::NodeId a = *kv::find_by_path(t, "/r/A"), b = *kv::find_by_path(t, "/r/B");
  const auto cmp = kv::compare_folders(t, a, b, {}, [](kv::NodeId, kv::NodeId) { return true; });
  auto expect_bucket = [](const kv::CompareBucket& got,
                          std::vector<std::pair<std::string, uint64_t>> want, const char* what) {
    uint64_t bytes = 0;
    for (const auto& [rel, size] : want) bytes += size;
    EXPECT_EQ(got.count, want.size()) << what;
    EXPECT_EQ(got.bytes, bytes) << what;
    std::sort(want.begin(), want.end());
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    if (want.size() > 50) want.resize(50);
    EXPECT_EQ(got.top, want) << what;
  };
  expect_bucket(cmp.only_a, only_a, "only a");
  expect_bucket(cmp.only_b, only_b, "only b");
  expect_bucket(cmp.differ, differ, "differ");
  expect_bucket(cmp.same, same, "same");
  EXPECT_GT(cmp.same.count, 50u);
  EXPECT_EQ(kv::folder_file_pairs(t, a, b, {}).size(), same.size());
  // Where letter case is folded, of two names that fold onto one the later in the walk's order
  // stands for the path.
  const kv::Tree w = kvtest::TreeBuilder("/w").file("A/x", 1).file("A/X", 2).file("B/y", 3).build();
  const kv::FolderPairFiles files =
      kv::folder_pair_files(w, *kv::find_by_path(w, "/w/A"), *kv::find_by_path(w, "/w/B"), {});
  const kv::FolderFileList folded = kv::folder_file_list(files, false, kv::kWindowsStyle);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].first, "x");
  EXPECT_EQ(folded[0].second.id, files.files[1].id);
  EXPECT_EQ(kv::folder_file_list(files, false, kv::kPosixStyle).size(), 2u);
}

}  // namespace
