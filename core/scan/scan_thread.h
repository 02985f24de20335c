// The "scan" thread: it walks the root, logs the outcome and hands a finished scan to the
// after-scan step.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/frame/low_load.h"
#include "core/scan/walk.h"

namespace kv {

struct ScanJob {
  std::shared_ptr<ScanState> state;
  WalkOptions options;
  uint64_t scan_id = 0;
  std::string mode = "walk";
  std::string index_folder;
};

// A network path (or any path while the network is simulated) is walked with the low-load
// settings.
bool is_network_root(const std::string& path, bool simulate);

// How a root is walked: the low-load threads and rate for a network path, else the walk's own
// choice.
struct ScanPlan {
  bool network = false;
  WalkOptions options;
  std::string mode = "walk";
};
ScanPlan plan_scan(const std::string& root, bool simulate_network, const LowLoadSettings& low_load);

// The log line of a finished walk.
std::string walk_summary_line(const ScanSummary& s, bool low_load);

void scan_thread_main(ScanJob job);
// Starts the detached thread "scan"; the system's text when it cannot start.
std::expected<void, std::string> start_scan_thread(ScanJob job);

}  // namespace kv
