/*
 * Tests how a scan history is read, grown, trimmed, charted and saved. The pure checks feed
 * literal JSON text or hand-built snapshots through parsing, appending and trend selection; the
 * file checks then go through a real path and read the result back. Two different root comparisons
 * run through the tests: a strict one that decides which snapshots share a limit, and a looser one
 * that joins snapshots into one trend. The disk test needs a mount of its own, so it starts the
 * test binary a second time.
 */
#include "core/views/trend.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/frame/i18n.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// The file count is fixed at 0, so a test that checks it has to build its Snapshot another way.
Snapshot snap(std::string root, uint64_t at, uint64_t size = 0, std::vector<TopEntry> top = {}) {
  return Snapshot{std::move(root), at, size, 0, std::move(top)};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ScanHistory, StrictReading) {
  // Key order and the lack of spaces matter here, because the last check compares the writer's
  // output with this string byte for byte.
  const std::string ok1 = R"({"snaps":[{"root":"/d","at":1,"size":2,"files":3,"top":[["a",1]]}]})";
  struct Case {
    const char* text;
    bool readable;
  };
  // Outer whitespace, reordered keys and unknown keys are accepted. Missing or repeated known
  // keys, wrong types and trailing text are refused, and so are numbers that do not fit:
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold.
  const Case cases[] = {
      {ok1.c_str(), true},
      {R"({"snaps":[]})", true},
      {" {\"snaps\":[]} \n\t\r ", true},
      {R"({"x":1,"snaps":[{"top":[],"root":"/d","files":0,"size":0,"at":0,"more":[1]}]})", true},
      {R"({})", false},
      {R"({"snaps":[{"root":"/d","at":1,"size":2,"files":3}]})", false},
      {R"({"snaps":[],"snaps":[]})", false},
      {R"({"snaps":[{"root":"/d","root":"/e","at":1,"size":2,"files":3,"top":[]}]})", false},
      {R"({"snaps":[{"root":"/d","at":-1,"size":2,"files":3,"top":[]}]})", false},
      {R"({"snaps":[{"root":"/d","at":1.5,"size":2,"files":3,"top":[]}]})", false},
      {R"({"snaps":[{"root":"/d","at":1,"size":18446744073709551616,"files":3,"top":[]}]})", false},
      {R"({"snaps":[{"root":1,"at":1,"size":2,"files":3,"top":[]}]})", false},
      {R"({"snaps":[{"root":"/d","at":1,"size":2,"files":3,"top":[["a",1,2]]}]})", false},
      {R"({"snaps":[{"root":"/d","at":1,"size":2,"files":3,"top":[["a"]]}]})", false},
      {R"({"snaps":[{"root":"/d","at":1,"size":2,"files":3,"top":[[1,"a"]]}]})", false},
      {R"({"snaps":{}})", false},
      {R"({"snaps":[]} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_scan_history(c.text).has_value(), c.readable) << c.text;
  auto h = parse_scan_history(ok1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->snaps[0], (Snapshot{"/d", 1, 2, 3, {{"a", 1}}}));
  // What is written reads back the same, byte for byte.
  EXPECT_EQ(scan_history_text(*h), ok1);
}

TEST(ScanHistory, TheTwoHundredAndFirstSnapshotTrimsTheEarliestInFileOrder) {
  ScanHistory h;
  h.snaps.push_back(snap("/other", 5));
  append_snapshot(h, snap("/d", 500));  // first in the file, but not the earliest in time
  // With the one at 500 this makes 200 for /d, and /other brings the file to 201. The next append
  // for /d must therefore drop one, leaving the total unchanged.
  for (uint64_t i = 0; i < 199; ++i) append_snapshot(h, snap("/d", i));
  ASSERT_EQ(h.snaps.size(), 201u);
  append_snapshot(h, snap("/d", 1000));
  ASSERT_EQ(h.snaps.size(), 201u);
  EXPECT_EQ(h.snaps[0].root, "/other");
  EXPECT_EQ(h.snaps[1].at, 0u);  // the one at 500 went, though 0 is older
  EXPECT_EQ(h.snaps.back().at, 1000u);
}

TEST(ScanHistory, RootKeysOfTheLimitAndOfTheTrend) {
  // Exact roots on Linux: /D and /d are two roots for the limit; the trend joins /d and /d/.
  ScanHistory h;
  // These fill the limit for /d exactly. If /D or /d/ shared its key, appending them would push
  // out older entries and the total would stay below 202.
  for (int i = 0; i < 200; ++i) append_snapshot(h, snap("/d", i));
  append_snapshot(h, snap("/D", 300));
  append_snapshot(h, snap("/d/", 301));
  EXPECT_EQ(h.snaps.size(), 202u);
  EXPECT_EQ(trend_snaps_for_root(h, "/d").size(), 201u);
  EXPECT_EQ(trend_snaps_for_root(h, "/d//").size(), 201u);
  EXPECT_EQ(trend_snaps_for_root(h, "/D").size(), 1u);
  EXPECT_EQ(trend_root_key("/"), "/");
  EXPECT_EQ(trend_root_key("//"), "/");

  // The Windows style folds case for both keys and strips every trailing backslash for the trend.
  ScanHistory w;
  for (int i = 0; i < 200; ++i) append_snapshot(w, snap("C:\\", i), kWindowsStyle);
  append_snapshot(w, snap("c:\\", 300), kWindowsStyle);
  EXPECT_EQ(w.snaps.size(), 200u);
  append_snapshot(w, snap("C:", 301), kWindowsStyle);
  EXPECT_EQ(w.snaps.size(), 201u);
  EXPECT_EQ(trend_snaps_for_root(w, "c:\\\\", kWindowsStyle).size(), 201u);
  EXPECT_EQ(trend_root_key("C:\\\\", kWindowsStyle), "c:");
}

TEST(ScanHistory, TrendSeriesFollowTheLatestTopByAsciiFoldedNames) {
  // The last snapshot decides which names are charted and in what order. With a limit of 5 that is
  // docs, älter, c, d and e; f and g fall away, and the series for the total makes six.
  std::vector<Snapshot> snaps = {
      snap("/d", 1, 100, {{"Docs", 40}, {"docs", 99}, {"Älter", 7}}),
      snap("/d", 2, 150, {{"other", 1}}),
      snap("/d", 3, 200,
           {{"docs", 90}, {"älter", 8}, {"c", 3}, {"d", 2}, {"e", 1}, {"f", 1}, {"g", 1}}),
  };
  auto series = trend_series(snaps, 5);
  ASSERT_EQ(series.size(), 6u);
  EXPECT_EQ(series[0], (TrendSeries{translate("trend.all"), {100, 150, 200}}));
  // The first snapshot holds Docs at 40 before docs at 99, so 40 is taken and the two are not
  // added up. The second has no such entry, which counts as 0.
  EXPECT_EQ(series[1], (TrendSeries{"docs", {40, 0, 90}}));  // first of two ASCII-case twins
  EXPECT_EQ(series[2], (TrendSeries{"älter", {0, 0, 8}}));   // non-ASCII case is not folded
  EXPECT_EQ(series[5].name, "e");
  // Without snapshots the total series is still there, only with no values.
  EXPECT_EQ(trend_series({}, 5), (std::vector<TrendSeries>{{translate("trend.all"), {}}}));
  EXPECT_EQ(trend_series(snaps, 0).size(), 1u);

  // The two snapshots at time 3 differ in size alone, 0 and then 1, which makes their order after
  // sorting visible.
  ScanHistory h{{snap("/d", 9), snap("/d", 3), snap("/d", 3, 1)}};
  auto sorted = trend_snaps_for_root(h, "/d");
  EXPECT_EQ(sorted[0].size, 0u);  // equal times keep their file order
  EXPECT_EQ(sorted[1].size, 1u);
  EXPECT_EQ(sorted[2].at, 9u);
}

TEST(ScanHistory, SnapshotTakesTheTwentyLargestChildrenAsText) {
  kvtest::TreeBuilder b("/r");
  // Sizes run from 100 to 124, so f24 is the largest of these and comes right after the 1000-byte
  // file added next. Of the 26 children, six have to be left out.
  for (int i = 0; i < 25; ++i) b.file("f" + std::to_string(i), 100 + i);
  // The byte 0xFF can't occur in UTF-8. In the snapshot it becomes U+FFFD, the three bytes EF BF
  // BD, so the name can be written as JSON text.
  b.file(std::string("bad\xff") + "name", 1000);
  const Tree t = b.build();
  const Snapshot s = snapshot_of_tree(t, 77);
  EXPECT_EQ(s.root, "/r");
  EXPECT_EQ(s.at, 77u);
  EXPECT_EQ(s.files, 26u);
  ASSERT_EQ(s.top.size(), 20u);
  EXPECT_EQ(s.top[0], (TopEntry{"bad\xEF\xBF\xBDname", 1000}));
  EXPECT_EQ(s.top[1], (TopEntry{"f24", 124}));
  EXPECT_TRUE(snapshot_of_tree(kvtest::TreeBuilder("/e").build(), 1).top.empty());
}

// Recording adds to what is already in the file. If two threads both started from the same old
// content, the later write would lose the other's snapshot and the count would end below 8.
TEST(ScanHistory, ConcurrentRecordsKeepEverySnapshot) {
  kvtest::TempEnv env;
  const std::string path = env.path("kvdata/sub/scan-history.json");
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ASSERT_TRUE(record_snapshot(path, snap("/d", i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_scan_history(path).snaps.size(), 8u);
  // A damaged file reads as empty.
  std::ofstream(path, std::ios::trunc) << R"({"snaps":[)";
  EXPECT_TRUE(load_scan_history(path).snaps.empty());
  EXPECT_TRUE(load_scan_history(env.path("missing.json")).snaps.empty());
}

// A save that runs out of space must leave the previous history whole. Runs itself again inside a
// private mount namespace, where a 64 KiB tmpfs stands in for a full disk.
TEST(ScanHistory, ASaveOnAFullDiskKeepsThePreviousFile) {
  // The variable is set only in the command built below, so its absence marks the outer run, which
  // starts the inner one and judges its exit status.
  const char* dir = std::getenv("KV_TEST_FULL_TMPFS");
  if (!dir) {
    kvtest::TempEnv env;
    const std::string mnt = env.path("small");
    std::filesystem::create_directories(mnt);
    // The link is resolved here because inside the command /proc/self would mean another process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Private propagation keeps the inner mount from showing up outside. The filter limits the
    // inner run to this test, and as its output is discarded, only the exit status comes back.
    const std::string cmd = "KV_TEST_FULL_TMPFS='" + mnt + "' unshare -m --propagation private '" +
                            self +
                            "' --gtest_filter=ScanHistory.ASaveOnAFullDiskKeepsThePreviousFile "
                            ">/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no private mounts here";
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "child failed: " << rc;
    return;
  }
  // Leaving through _Exit bypasses gtest's own result, so the outer run sees exactly 77 and skips.
  if (::mount("kvtest", dir, "tmpfs", 0, "size=64k") != 0) std::_Exit(77);
  const std::string path = std::string(dir) + "/scan-history.json";
  ScanHistory small{{snap("/d", 1, 5, {{"a", 1}})}};
  ASSERT_TRUE(save_scan_history(small, path));
  const std::string before = read_all(path);
  ScanHistory big = small;
  // Each entry takes more than 50 bytes of JSON, so 3000 of them need over 150,000 bytes, well
  // past the 65,536 of the mount. They are pushed directly, without going through append_snapshot.
  for (int i = 0; i < 3000; ++i)
    big.snaps.push_back(snap("/d" + std::to_string(i), i, i, {{"x", 1}}));
  auto saved = save_scan_history(big, path);
  ASSERT_FALSE(saved);
  // 28 is ENOSPC on Linux, which shows that the save failed for lack of space and not for another
  // reason.
  EXPECT_NE(saved.error().find("os error 28"), std::string::npos) << saved.error();
  EXPECT_EQ(read_all(path), before);
  EXPECT_EQ(load_scan_history(path).snaps, small.snaps);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  ::umount(dir);
}

}  // namespace
}  // namespace kv
