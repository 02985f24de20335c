/*
 * Checks how a scan's limits and mode follow from whether its root counts as a network one, and
 * how a finished walk's figures become one line of text.
 */
#include <gtest/gtest.h>

#include "core/scan/scan_start.h"
#include "core/scan/scan_thread.h"

namespace kv {
namespace {

TEST(ScanPlan, NetworkRootsTakeTheLowLoadLimits) {
  LowLoadSettings low{3, 150};
  ScanPlan local = plan_scan("/", false, low);
  EXPECT_FALSE(local.network);
  EXPECT_EQ(local.options.threads, 0u);
  EXPECT_EQ(local.options.rate, 0u);
  EXPECT_EQ(local.mode, ScanMode::Walk);
  ScanPlan simulated = plan_scan("/", true, low);
  EXPECT_TRUE(simulated.network);
  EXPECT_EQ(simulated.options.threads, 3u);
  EXPECT_EQ(simulated.options.rate, 150u);
}

TEST(ScanPlan, SummaryLine) {
  ScanSummary s;
  s.files = 12;
  s.folders = 3;
  // This is 1.5 times 1024 cubed, so the line's GB is a binary unit; 1234.4 ms and 99.6 folders/s
  // come out rounded, as 1234 and 100.
  s.bytes = 1610612736;
  s.elapsed_ms = 1234.4;
  s.threads = 4;
  s.storage = os::MediaKind::Ssd;
  s.folders_per_sec = 99.6;
  EXPECT_EQ(walk_summary_line(s, false),
            "12 files, 3 folders, 1.5 GB in 1234 ms (4 threads, ssd storage, 100 folders/s)");
  s.cancelled = true;
  EXPECT_EQ(walk_summary_line(s, true),
            "12 files, 3 folders, 1.5 GB in 1234 ms (4 threads, ssd storage, 100 folders/s, "
            "low-load, cancelled)");
}

}  // namespace
}  // namespace kv
