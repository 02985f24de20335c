#include <gtest/gtest.h>

#include <deque>

#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

constexpr int64_t MS = 1'000'000;

// Hands out the given instants in turn; lock_index reads the clock three times (before the
// lock, after the refresh, as the hold's start), a release once.
class FakeClock {
 public:
  explicit FakeClock(std::deque<int64_t> t) : t_(std::move(t)) {
    set_index_clock([this] {
      int64_t v = t_.front();
      if (t_.size() > 1) t_.pop_front();
      return v;
    });
  }
  ~FakeClock() { set_index_clock({}); }

 private:
  std::deque<int64_t> t_;
};

std::string lock_and_release(ScanState& st, std::deque<int64_t> times) {
  FakeClock clock(std::move(times));
  testing::internal::CaptureStderr();
  IndexGuard g = lock_index(st, "children");
  release_index_lock(g);
  return testing::internal::GetCapturedStderr();
}

TEST(IndexLock, LogsOnlyWaitsAndHoldsAboveTwentyMilliseconds) {
  ScanState st;
  st.tree = kvtest::TreeBuilder("/r").build();
  struct Case {
    std::deque<int64_t> times;
    const char* want;  // the line after its time prefix, or "" for none
  } cases[] = {
      {{0, 20 * MS, 20 * MS, 40 * MS}, ""},
      {{0, 20 * MS + 100'000, 20 * MS + 100'000, 21 * MS},
       " ms [ipc] children waited 20.1 ms for the index lock\n"},
      {{0, 25 * MS + 40'000, 25 * MS + 40'000, 26 * MS},
       " ms [ipc] children waited 25.0 ms for the index lock\n"},
      {{0, 30 * MS, 30 * MS, 35 * MS}, " ms [ipc] children waited 30.0 ms for the index lock\n"},
      {{0, 0, 0, 45 * MS}, " ms [ipc] children held the index lock 45.0 ms\n"},
      {{100 * MS, 50 * MS, 50 * MS, 10 * MS}, ""},  // a clock that goes back counts as 0
  };
  for (const Case& c : cases) {
    std::string out = lock_and_release(st, c.times);
    if (*c.want == 0) {
      EXPECT_EQ(out, "");
    } else {
      ASSERT_GE(out.size(), 8u);
      EXPECT_EQ(out.substr(8), c.want);  // the prefix is the elapsed time in eight columns
    }
  }
}

TEST(IndexAccess, CurrentIndexAndNodeIdChecks) {
  AppState app;
  auto none = current_index(app);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Nothing scanned yet");

  auto st = kvtest::install_index(app, kvtest::TreeBuilder("/r").file("a", 1).file("b", 1).build());
  auto cur = current_index(app);
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->state, st);
  EXPECT_EQ(cur->generation, 1u);
  {
    IndexGuard g = lock_index(*cur->state, "node_info");
    remove_subtree(g.tree(), 2);
    EXPECT_TRUE(check_node_id(g.tree(), 2).has_value());  // removed nodes pass
    auto bad = check_node_id(g.tree(), 3);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Item 3 does not exist");
    EXPECT_EQ(check_node_id(g.tree(), 1234567).error(), "Item 1234567 does not exist");
  }
  // A command that holds the old index finishes on it after a new scan took the slot.
  kvtest::install_index(app, kvtest::TreeBuilder("/other").build());
  EXPECT_TRUE(cur->state->cancel.load());
  IndexGuard g = lock_index(*cur->state, "node_info");
  EXPECT_EQ(g.tree().node_count(), 3u);
  EXPECT_EQ(current_index(app)->generation, 2u);
}

}  // namespace
}  // namespace kv
