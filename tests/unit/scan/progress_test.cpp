#include <thread>

#include "core/scan/progress.h"
#include "core/scan/walk.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::vector<json> run_thread(const std::shared_ptr<ScanState>& st, const ProgressOrigin& o,
                             std::function<void(int)> between = {}) {
  std::vector<json> events;
  int n = 0;
  progress_thread_main(
      [&](const json& j) {
        events.push_back(j);
        if (between) between(++n);
      },
      7, st, o, 1ms);
  return events;
}

TEST(Progress, EventsEndWithTheDoneTotals) {
  scantest::ScratchEnv env;
  scantest::mkdirs(env.tree() + "/a");
  scantest::write_file(env.tree() + "/a/f", 300);
  auto st = *new_scan_state(env.tree());
  ProgressOrigin o{std::nullopt, "walk", "ssd", true};
  // The walk finishes while the thread is running; the thread stops after the done event.
  auto events = run_thread(st, o, [&](int n) {
    if (n == 2) walk_tree(st, {});
  });
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["tick"], i + 1);
    EXPECT_EQ(events[i]["done"], i + 1 == events.size());
  }
  const json& last = events.back();
  const std::vector<std::string> keys = {
      "scanId",    "root",        "files",   "dirs",     "bytes",     "alloc",    "errors",
      "elapsedMs", "filesPerSec", "current", "done",     "cancelled", "tick",     "mode",
      "lowLoad",   "scannedAt",   "slow",    "excluded", "lost",      "workDone", "workTotal"};
  std::vector<std::string> got;
  for (auto it = last.begin(); it != last.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(last["scanId"], 7);
  EXPECT_EQ(last["files"], 1);
  EXPECT_EQ(last["dirs"], 1);
  EXPECT_EQ(last["bytes"], 300);
  EXPECT_EQ(last["workDone"], last["alloc"]);
  EXPECT_EQ(last["lowLoad"], true);
  EXPECT_TRUE(last["scannedAt"].is_null());
  EXPECT_DOUBLE_EQ(last["elapsedMs"].get<double>(),
                   static_cast<double>(st->elapsed_micros.load()) / 1000.0);
  const double secs = std::max(static_cast<double>(st->elapsed_micros.load()) / 1e6, 0.001);
  EXPECT_DOUBLE_EQ(last["filesPerSec"].get<double>(), 1.0 / secs);
}

TEST(Progress, OpenedIndexSendsOneEventAndCancelledWalkSaysSo) {
  auto st = std::make_shared<ScanState>();
  st->root = "/data";
  st->elapsed_micros = 2500;
  st->done = true;
  auto events = run_thread(st, ProgressOrigin{1700000000, "saved", "", false});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tick"], 1);
  EXPECT_EQ(events[0]["mode"], "saved");
  EXPECT_EQ(events[0]["scannedAt"], 1700000000);
  EXPECT_EQ(events[0]["workTotal"], 0);
  EXPECT_EQ(events[0]["slow"], false);
  EXPECT_DOUBLE_EQ(events[0]["elapsedMs"].get<double>(), 2.5);

  st->cancel = true;
  auto cancelled = run_thread(st, ProgressOrigin{std::nullopt, "walk", "ssd", false});
  EXPECT_EQ(cancelled.back()["cancelled"], true);
  EXPECT_EQ(cancelled.back()["done"], true);
}

TEST(Progress, SlowOnlyForWalksOfHardDisksOrLongSlowWalks) {
  auto st = std::make_shared<ScanState>();
  st->root = "/r";
  struct Case {
    const char* mode;
    const char* storage;
    int seconds_ago;
    uint64_t files;
    bool slow;
  };
  const Case cases[] = {
      {"walk", "hdd", 0, 0, true},    {"walk", "ssd", 0, 0, false},
      {"walk", "ssd", 9, 1000, true}, {"walk", "ssd", 9, 10'000'000, false},
      {"mft", "hdd", 9, 0, false},    {"saved", "hdd", 9, 0, false},
  };
  for (const auto& c : cases) {
    st->started = std::chrono::steady_clock::now() - std::chrono::seconds(c.seconds_ago);
    st->files = c.files;
    json j =
        progress_snapshot(1, *st, 0, 1, ProgressOrigin{std::nullopt, c.mode, c.storage, false});
    EXPECT_EQ(j["slow"], c.slow) << c.mode << " " << c.storage << " " << c.seconds_ago;
  }
  st->mft_done = 11;
  st->alloc = 99;
  EXPECT_EQ(progress_snapshot(1, *st, 0, 1,
                              ProgressOrigin{std::nullopt, "mft", "ssd", false})["workDone"],
            11);
}

}  // namespace
}  // namespace kv
