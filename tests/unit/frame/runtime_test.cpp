#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/frame/runtime.h"

namespace kv {
namespace {

// Tasks that each wait until all of them run at the same time; a pool that queues one behind
// another never gets there and the tasks give up at the safety limit.
struct Rendezvous {
  explicit Rendezvous(int n) : want(n) {}
  std::mutex m;
  std::condition_variable cv;
  int want;
  int arrived = 0;
  int met = 0;
  int finished = 0;

  void task() {
    std::unique_lock lk(m);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived >= want; })) ++met;
    ++finished;
    cv.notify_all();
  }
  void wait_finished() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return finished == want; });
  }
};

TEST(Runtime, BlockingTasksNeverQueueBehindEachOther) {
  // Leave the pool with idle threads, then hand it more blocking tasks at once than it has
  // idle threads: each must get a thread of its own.
  for (int round = 0; round < 3; ++round) {
    auto r = std::make_shared<Rendezvous>(2 + round * 12);
    for (int i = 0; i < r->want; ++i) rt::spawn_blocking([r] { r->task(); });
    r->wait_finished();
    EXPECT_EQ(r->met, r->want) << "round " << round;
  }
}

}  // namespace
}  // namespace kv
