#include "core/remove/engine.h"

#include <gtest/gtest.h>

using kv::remove::next_batch_size;

TEST(RecycleBatches, SizeFollowsTheMeasuredTime) {
  struct Case {
    uint64_t b, elapsed, next;
  } cases[] = {
      {8, 100, 32},       // 5600 / 100 = 56, at most fourfold
      {8, 7000, 1},       // slower than the target per item
      {1, 500, 1},        // 700 / 500
      {1000, 100, 2000},  // never past 2000
      {8, 700, 8},        // on target
      {8, 0, 32},         // a zero reading counts as 1 ms
      {2000, 1400, 1000},
  };
  for (auto& c : cases)
    EXPECT_EQ(next_batch_size(c.b, c.elapsed, 700), c.next) << c.b << " in " << c.elapsed;
}
