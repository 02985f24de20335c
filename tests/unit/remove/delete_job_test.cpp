/*
 * Checks the delete progress tracker, the mapping of one permanent deletion's counts to an
 * outcome, and the job loop, with no file on disk involved. A Recorder collects what the sink is
 * given, and a FakeClock supplies a time that moves only by hand, so the throttle can be stepped
 * to the millisecond. The job test passes its own engines as lambdas and raises the global
 * delete_stop_flag from inside one of them. That flag outlives a test, so it is cleared before and
 * after the run.
 */
#include "core/remove/delete_job.h"

#include <gtest/gtest.h>

#include "core/frame/i18n.h"
#include "core/remove/reasons.h"

using namespace kv::remove;
using std::chrono::milliseconds;

namespace {

// The sink captures this, so a Recorder must stay in place and outlive the tracker or job that
// holds the sink.
struct Recorder {
  std::vector<DeleteProgress> events;
  ProgressSink sink() {
    return [this](const DeleteProgress& p) { events.push_back(p); };
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  JobClock fn() {
    // Reads t through this at call time, so an advance made after the tracker was built still
    // reaches it.
    return [this] { return t; };
  }
  void advance(int ms) { t += milliseconds(ms); }
};

}  // namespace

TEST(DeleteProgressEvents, ThrottleAndForcedEvents) {
  Recorder rec;
  FakeClock clock;
  // The totals are 1000 bytes, 3 items and 4 files, with permanent off; the clamps further down
  // run against the first and the last count.
  DeleteProgressTracker tr({1000, 3, 4, false}, rec.sink(), clock.fn());
  tr.update(ItemStart{600, 2, 1, "/a"});  // forced
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].index, 1u);
  EXPECT_EQ(rec.events[0].phase, "working");
  clock.advance(100);
  tr.update(Progress{600, 2});  // 100 ms after the last one: swallowed
  EXPECT_EQ(rec.events.size(), 1u);
  clock.advance(20);
  tr.update(ItemStart{50, 1, 1, "/b"});  // an item start goes at once
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].done, 1u);  // the swallowed report's effect rides along
  EXPECT_EQ(rec.events[1].done_bytes, 600u);
  EXPECT_EQ(rec.events[1].index, 2u);
  // One millisecond short of the 150 ms gap, counted from the start of "/b".
  clock.advance(149);
  tr.update(Phase{Phase::Kind::Working, 0, 0});  // same phase: throttled
  EXPECT_EQ(rec.events.size(), 2u);
  tr.update(Phase{Phase::Kind::Listing, 7, 0});  // a change of phase goes at once
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[2].phase, "listing");
  EXPECT_EQ(rec.events[2].phase_n, 7u);
  // This is 159 ms after "/b" started but only 10 ms after the Listing event. The next update must
  // still be held back, which shows that a forced event restarts the gap, and that a new count
  // within the same phase forces nothing.
  clock.advance(10);
  tr.update(Phase{Phase::Kind::Listing, 9, 0});
  EXPECT_EQ(rec.events.size(), 3u);
  tr.update(Phase{Phase::Kind::Probing, 3, 9});
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[3].phase_total, 9u);
  clock.advance(150);
  tr.update(Progress{5000, 10});  // 150 ms passed: sent; the counters are clamped
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(rec.events[4].done_bytes, 1000u);
  EXPECT_EQ(rec.events[4].done_files, 4u);
  // The count for the current item is passed on as reported, 10, even though "/b" was announced
  // with one file; only the overall sums are clamped.
  EXPECT_EQ(rec.events[4].current_files_done, 10u);
  // No time has passed since the last event, so the final one must ignore the throttle. Its done
  // value is the argument.
  tr.finish(2);
  ASSERT_EQ(rec.events.size(), 6u);
  EXPECT_EQ(rec.events[5].done, 2u);
}

TEST(DeleteProgressEvents, RecycleBatchCountsItsItems) {
  Recorder rec;
  // Without a clock argument real time applies, and the Progress below may or may not be sent. The
  // checks therefore look only at the last event after a forced one.
  DeleteProgressTracker tr({5000, 60, 60, false}, rec.sink());
  tr.update(ItemStart{10, 1, 1, "/first"});
  tr.update(Progress{10, 1});
  tr.update(ItemStart{500, 50, 50, "/batch"});
  // The index is the position of the batch's first item: one item is done, so the batch covers
  // items 2 to 51, which is where finish(51) gets its number.
  EXPECT_EQ(rec.events.back().index, 2u);
  EXPECT_EQ(rec.events.back().current_count, 50u);
  tr.finish(51);
  EXPECT_EQ(rec.events.back().done, 51u);
  EXPECT_FALSE(rec.events.back().permanent);
}

TEST(DeleteProgressEvents, PermanentOutcomes) {
  // Flattens an outcome to one string, so a table row can check the kind and its reason in a
  // single comparison.
  auto reason = [](const ItemOutcome& o) -> std::string {
    if (auto* p = std::get_if<outcome::Partial>(&o)) return "partial: " + p->reason;
    if (auto* f = std::get_if<outcome::Failed>(&o)) return "failed: " + f->reason;
    if (std::holds_alternative<outcome::Stopped>(o)) return "stopped";
    return "ok";
  };
  // The expected texts come from the same lookup as the real ones, so the test holds in whatever
  // language is active.
  const std::string stopped = kv::translate("del.why.stopped");
  const std::string unknown = kv::translate("del.why.unknown");
  const std::string denied = delete_failure_reason("/x/f", EPERM);
  // first_left (nullptr: none), its error, files and bytes deleted, freed, files and bytes left,
  // stopped, and whether the item is gone afterwards.
  struct Case {
    const char* what;
    const char* first_left;
    int error;
    uint64_t files_deleted, bytes_deleted, freed, files_left, bytes_left;
    bool stopped, gone;
    std::string want;
  } cases[] = {
      {"everything went", nullptr, 0, 3, 30, 30, 0, 0, false, true, "ok"},
      {"stopped after some files", nullptr, 0, 2, 20, 20, 1, 10, true, false,
       "partial: " + stopped},
      {"stopped before any file", nullptr, 0, 0, 0, 0, 3, 30, true, false, "stopped"},
      {"files gone, folder stays", nullptr, 0, 3, 30, 30, 0, 0, false, false,
       "partial: " + unknown},
      {"an immutable file left", "/x/f", EPERM, 2, 20, 20, 1, 10, false, false,
       "partial: " + denied},
      {"nothing deleted", "/x/f", EPERM, 0, 0, 0, 3, 30, false, false, "failed: " + denied},
      {"nothing deleted, no reason", nullptr, 0, 0, 0, 0, 0, 0, false, false, "failed: " + unknown},
  };
  // What the rows expect: an item that is gone is ok; otherwise deleted files make it partial, and
  // none make it stopped or failed. With 2 of 3 files deleted a stop gives partial, with 0 of 3 it
  // gives stopped.
  for (const auto& c : cases) {
    PermanentOutcome p;
    // A null pointer cannot be turned into a string, so rows without a left file keep the default.
    if (c.first_left) p.first_left = c.first_left;
    p.first_left_error = c.error;
    p.files_deleted = c.files_deleted;
    p.bytes_deleted = c.bytes_deleted;
    p.bytes_freed = c.freed;
    p.files_left = c.files_left;
    p.bytes_left = c.bytes_left;
    p.stopped = c.stopped;
    EXPECT_EQ(reason(permanent_item_outcome(p, c.gone)), c.want) << c.what;
  }
  // Deleted and freed bytes differ here, 30 against 12, so mixing up the two fields would show.
  PermanentOutcome all;
  all.files_deleted = 3;
  all.bytes_deleted = 30;
  all.bytes_freed = 12;
  auto ok = permanent_item_outcome(all, true);
  EXPECT_EQ(std::get<outcome::Ok>(ok).bytes, 30u);
  EXPECT_EQ(std::get<outcome::Ok>(ok).freed, 12u);
}

TEST(DeleteJob, StopDuringAnItemAndTheOneFinalEvent) {
  Recorder rec;
  DeleteEngines fake;
  fake.recycle = [](auto&, auto&, uint64_t, auto&) { return std::vector<ItemOutcome>{}; };
  std::vector<std::string> started;
  fake.permanent = [&](const std::string&, const std::string& path, const std::atomic<bool>&,
                       const std::function<void(uint64_t)>& on_file,
                       const std::function<void(const Phase&)>& on_phase) {
    started.push_back(path);
    on_phase(Phase{Phase::Kind::Listing, 2, 0});
    on_file(5);
    delete_stop_flag.store(true);  // the user presses Stop while this item is in hand
    PermanentOutcome p;
    p.files_deleted = 1;
    p.bytes_deleted = 5;
    p.bytes_freed = 5;
    p.files_left = 1;
    p.bytes_left = 5;
    p.stopped = true;
    return p;
  };
  // The item still exists after the engine returns; together with one deleted file that makes it
  // partial.
  fake.gone = [](const std::string&, const std::string&) { return false; };
  std::vector<DeleteItem> items = {
      {"/r/a", 10, 2, true, "/r"}, {"/r/b", 7, 1, false, "/r"}, {"/r/c", 3, 1, false, "/r"}};
  delete_stop_flag.store(false);
  // The totals match the items: 10 + 7 + 3 = 20 bytes in 2 + 1 + 1 = 4 files.
  auto out = delete_job(items, {20, 3, 4, true}, rec.sink(), fake);
  delete_stop_flag.store(false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<outcome::Partial>(out[0]));
  EXPECT_TRUE(std::holds_alternative<outcome::Stopped>(out[1]));
  EXPECT_TRUE(std::holds_alternative<outcome::Stopped>(out[2]));
  EXPECT_EQ(started, std::vector<std::string>{"/r/a"});
  for (const auto& e : rec.events) EXPECT_NE(e.current, "/r/b");
  // The partly deleted item counts as done, while the two that were not started do not.
  EXPECT_EQ(rec.events.back().done, 1u);
  EXPECT_EQ(rec.events.back().total, 3u);

  // No items: exactly one event, all empty.
  Recorder none;
  EXPECT_TRUE(delete_job({}, {0, 0, 0, false}, none.sink(), fake).empty());
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0].total, 0u);
  // Items are numbered from 1, so 0 says that none was begun.
  EXPECT_EQ(none.events[0].index, 0u);
  EXPECT_EQ(none.events[0].current, "");
  EXPECT_EQ(none.events[0].phase, "");
}
