/*
 * Drives the progress loop by calling it directly and checks the events it sends for walks,
 * published trees, opened indexes and cancelled scans. A helper stores each event and then runs an
 * optional hook, and that hook is where a test moves the shared scan state on between two events.
 * The loop returns after the event that reports the state as done, so a test has to finish its
 * state beforehand or from the hook. The slow flag and the work counter are checked on single
 * snapshots instead, without the loop.
 */
#include <thread>

#include "core/index/mutate.h"
#include "core/scan/progress.h"
#include "core/scan/publish.h"
#include "core/scan/walk.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using os::MediaKind;

// The hook gets the 1-based number of the event just stored, so a change it makes to the state can
// first show in the following event.
std::vector<ScanProgress> run_thread(const std::shared_ptr<ScanState>& st, const ScanOrigin& o,
                                     std::function<void(int)> between = {}) {
  std::vector<ScanProgress> events;
  int n = 0;
  progress_thread_main(
      [&](const ScanProgress& p) {
        events.push_back(p);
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
  ScanOrigin o{std::nullopt, ScanMode::Walk, MediaKind::Ssd, true};
  // The walk finishes while the thread is running; the thread stops after the done event.
  auto events = run_thread(st, o, [&](int n) {
    // The walk runs inside the second callback and is over when it returns. Events 1 and 2 were
    // already made as unfinished, which is why at least three are expected.
    if (n == 2) walk_tree(st, {});
  });
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].tick, i + 1);
    EXPECT_EQ(events[i].done, i + 1 == events.size());
  }
  const ScanProgress& last = events.back();
  EXPECT_EQ(last.scan_id, 7u);
  EXPECT_EQ(last.root, env.tree());
  EXPECT_EQ(last.files, 1u);
  // Only "a" counts; the root is not among its own folders.
  EXPECT_EQ(last.dirs, 1u);
  EXPECT_EQ(last.bytes, 300u);
  EXPECT_EQ(last.work_done, last.alloc);
  EXPECT_TRUE(last.low_load);
  EXPECT_FALSE(last.scanned_at);
  EXPECT_DOUBLE_EQ(last.elapsed_ms, static_cast<double>(st->elapsed_micros.load()) / 1000.0);
  // The rate divides by at least a millisecond, so a tiny walk gives no absurd figure: one file in
  // 200 microseconds is reported as 1000 files per second, not 5000.
  const double secs = std::max(static_cast<double>(st->elapsed_micros.load()) / 1e6, 0.001);
  EXPECT_DOUBLE_EQ(last.files_per_sec, 1.0 / secs);
  EXPECT_EQ(progress_log_line(last).substr(progress_log_line(last).find(':')),
            ": 1 files, 1 folders");
}

// A file-table scan builds its tree apart and publishes it when done, as an opened index does:
// the last event carries the duration it was published with, and the rate follows from it.
TEST(Progress, PublishedScanEndsWithItsOwnDuration) {
  auto st = std::make_shared<ScanState>();
  st->root = "/r";
  ScanOrigin o{std::nullopt, ScanMode::Mft, std::nullopt, false};
  auto events = run_thread(st, o, [&](int n) {
    // Publishing sets totals, duration and the done flag after the first event. The 0.038 seconds
    // passed in must come back as 38 ms and about 52.6 files per second, whatever time the loop
    // itself took.
    if (n == 1)
      publish_tree(*st, kvtest::TreeBuilder("/r").file("a", 1).file("b/c", 2).build(), 0.038);
  });
  ASSERT_GE(events.size(), 2u);
  const ScanProgress& last = events.back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.files, 2u);
  EXPECT_NEAR(last.elapsed_ms, 38.0, 0.001);
  EXPECT_NEAR(last.files_per_sec, 2 / 0.038, 0.01);
}

TEST(Progress, OpenedIndexSendsOneEventAndCancelledWalkSaysSo) {
  auto st = std::make_shared<ScanState>();
  st->root = "/data";
  st->elapsed_micros = 2500;
  // Done before the loop starts, so the first event is also the last.
  st->done = true;
  auto events = run_thread(st, ScanOrigin{1700000000, ScanMode::Saved, std::nullopt, false});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tick, 1u);
  EXPECT_EQ(events[0].mode, ScanMode::Saved);
  EXPECT_EQ(events[0].scanned_at, 1700000000u);
  EXPECT_EQ(events[0].work_total, 0u);
  EXPECT_FALSE(events[0].slow);
  EXPECT_DOUBLE_EQ(events[0].elapsed_ms, 2.5);

  // The state is reused and still done, so the loop ends again and the cancel flag shows in its
  // last event.
  st->cancel = true;
  auto cancelled = run_thread(st, ScanOrigin{std::nullopt, ScanMode::Walk, MediaKind::Ssd, false});
  EXPECT_TRUE(cancelled.back().cancelled);
  EXPECT_TRUE(cancelled.back().done);
}

TEST(Progress, SlowOnlyForWalksOfHardDisksOrLongSlowWalks) {
  auto st = std::make_shared<ScanState>();
  st->root = "/r";
  struct Case {
    ScanMode mode;
    std::optional<MediaKind> storage;
    int seconds_ago;
    uint64_t files;
    bool slow;
  };
  // A hard disk walk is slow from the start. An SSD walk becomes slow through its rate after a
  // while: 1000 files in 9 seconds is about 111 per second, while ten million is over a million
  // per second. The file-table and saved modes stay unflagged even after 9 seconds with no files.
  const Case cases[] = {
      {ScanMode::Walk, MediaKind::Hdd, 0, 0, true},
      {ScanMode::Walk, MediaKind::Ssd, 0, 0, false},
      {ScanMode::Walk, MediaKind::Unknown, 0, 0, false},
      {ScanMode::Walk, MediaKind::Ssd, 9, 1000, true},
      {ScanMode::Walk, MediaKind::Ssd, 9, 10'000'000, false},
      {ScanMode::Mft, MediaKind::Hdd, 9, 0, false},
      {ScanMode::Saved, std::nullopt, 9, 0, false},
  };
  for (const auto& c : cases) {
    // Moving the start time back stands for a long scan without waiting for one.
    st->started = std::chrono::steady_clock::now() - std::chrono::seconds(c.seconds_ago);
    st->files = c.files;
    ScanProgress p =
        progress_snapshot(1, *st, 0, 1, ScanOrigin{std::nullopt, c.mode, c.storage, false});
    EXPECT_EQ(p.slow, c.slow) << scan_mode_name(c.mode) << " " << c.seconds_ago;
  }
  // Two different values show which counter is used: a file-table scan reports mft_done, where a
  // walk reports its allocated bytes.
  st->mft_done = 11;
  st->alloc = 99;
  EXPECT_EQ(
      progress_snapshot(1, *st, 0, 1, ScanOrigin{std::nullopt, ScanMode::Mft, std::nullopt, false})
          .work_done,
      11u);
}

}  // namespace
}  // namespace kv
