// A long job's slot: never empty, a start cancels the job it replaces, and a reader keeps the
// job it took even after a new one is in.
#include <gtest/gtest.h>

#include "core/advice/damaged_job.h"
#include "core/frame/job_slot.h"

namespace kv {
namespace {

TEST(JobSlot, StartsIdleAndEachStartCancelsTheJobBefore) {
  JobSlot<DamagedCheckJob> slot;
  auto idle = slot.current();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->running || idle->cancel);
  EXPECT_EQ(idle->done + idle->total + idle->read_bytes, 0u);
  EXPECT_FALSE(idle->result());

  // A cancel before any start marks the idle job and nothing else.
  slot.cancel();
  EXPECT_TRUE(slot.current()->cancel);
  EXPECT_EQ(slot.current(), idle);

  auto first = std::make_shared<DamagedCheckJob>();
  first->total = 7;
  EXPECT_EQ(slot.replace(first), idle);
  auto second = std::make_shared<DamagedCheckJob>();
  EXPECT_EQ(slot.replace(second), first);
  EXPECT_TRUE(first->cancel);
  EXPECT_FALSE(second->cancel);
  EXPECT_EQ(first->total, 7u);  // a reader holding the replaced job still reads it whole
  EXPECT_EQ(slot.current(), second);
}

// A job is running from the moment it is in the slot, before any worker has touched it, so a
// status read right after the start never sees the job as not begun.
TEST(JobSlot, AJobEntersTheSlotRunning) {
  JobSlot<DamagedCheckJob> slot;
  EXPECT_FALSE(slot.view().running);
  auto job = std::make_shared<DamagedCheckJob>();
  slot.replace(job);
  const JobView<DamagedCheckJob> v = slot.view();
  EXPECT_EQ(v.job, job);
  EXPECT_TRUE(v.running);
  job->running.store(false);  // as its worker ends
  EXPECT_FALSE(slot.view().running);
}

}  // namespace
}  // namespace kv
