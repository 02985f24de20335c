#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/frame/sys_facts.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A probe that hangs on one mount point until released, and answers at once for the others.
struct HangingProbe {
  std::string hang_on;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> hung_calls{0};
  std::atomic<int> other_calls{0};

  VolumeProbe fn() {
    return [this](const std::string& mp) {
      os::VolumeFacts f;
      f.ready = true;
      f.fs = "testfs";
      f.total = 1000;
      f.free = 400;
      f.used = 500;
      f.cluster = 4096;
      if (mp == hang_on) {
        hung_calls++;
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return released; });
      } else {
        other_calls++;
      }
      return f;
    };
  }
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
};

TEST(VolumeInfo, AnswersForTheMountThatHoldsThePath) {
  set_volume_probe({});
  VolumeInfo v = volume_info_with_timeout("/proc/self/../self/", 2s);
  EXPECT_EQ(v.root, "/proc/");
  EXPECT_EQ(v.letter, "/proc");
  EXPECT_EQ(v.fs, "proc");
  EXPECT_TRUE(v.ready);
  EXPECT_FALSE(v.timed_out);

  VolumeInfo r = volume_info_with_timeout("/", 2s);
  EXPECT_EQ(r.root, "/");
  EXPECT_EQ(r.letter, "/");
  EXPECT_TRUE(r.ready);
  EXPECT_GT(r.total, 0u);
  EXPECT_GE(r.total, r.free);
  EXPECT_GT(r.cluster, 0u);

  // A Windows-style or relative text names no place here.
  VolumeInfo c = volume_info_with_timeout("c:", 2s);
  EXPECT_FALSE(c.ready);
  EXPECT_FALSE(c.timed_out);
  EXPECT_EQ(c.kind, "unknown");
}

TEST(VolumeInfo, HungVolumeTimesOutWithoutHoldingOthersBack) {
  HangingProbe p;
  p.hang_on = "/proc";
  set_volume_probe(p.fn());
  uint64_t started_before = volume_workers_started();

  VolumeInfo first = volume_info_with_timeout("/proc", 150ms);
  EXPECT_TRUE(first.timed_out);
  EXPECT_FALSE(first.ready);
  EXPECT_EQ(first.root, "/proc/");
  EXPECT_EQ(first.letter, "/proc");
  EXPECT_EQ(first.kind, "unknown");
  EXPECT_EQ(first.total, 0u);
  EXPECT_EQ(first.fs, "");

  // A second caller for the same mount also gives up, and no second worker is started for it.
  uint64_t started_after_first = volume_workers_started();
  VolumeInfo second = volume_info_with_timeout("/proc/self", 150ms);
  EXPECT_TRUE(second.timed_out);
  EXPECT_EQ(volume_workers_started(), started_after_first);
  EXPECT_LE(started_after_first - started_before, 1u);

  // Another mount answers while the first one hangs.
  VolumeInfo other = volume_info_with_timeout("/sys", 2s);
  EXPECT_FALSE(other.timed_out);
  EXPECT_TRUE(other.ready);
  EXPECT_EQ(other.fs, "testfs");
  EXPECT_EQ(other.used, 500u);

  // Once the hung query returns, the expired request is skipped: the next one is answered
  // by the second query of that mount, not the third.
  p.release();
  VolumeInfo third = volume_info_with_timeout("/proc", 10s);
  EXPECT_FALSE(third.timed_out);
  EXPECT_TRUE(third.ready);
  EXPECT_EQ(p.hung_calls.load(), 2);
  set_volume_probe({});
}

TEST(SystemFacts, ElevationCpusAndPlatformKeys) {
  SystemInfo s = system_info();
  EXPECT_GE(s.cpus, 1u);
  EXPECT_EQ(s.elevated, geteuid() == 0);
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.sep, '/');
  EXPECT_FALSE(s.can_elevate);
}

}  // namespace
}  // namespace kv
