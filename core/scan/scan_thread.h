// The "scan" thread: it walks the root, logs the outcome and hands a finished scan to the
// after-scan step.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/scan/scan_origin.h"
#include "core/scan/walk.h"

namespace kv {

struct ScanJob {
  std::shared_ptr<ScanState> state;
  WalkOptions options;
  uint64_t scan_id = 0;
  ScanMode mode = ScanMode::Walk;
  std::string index_folder;
};

// The log line of a finished walk.
std::string walk_summary_line(const ScanSummary& s, bool low_load);

void scan_thread_main(ScanJob job);
// Starts the detached thread "scan"; the system's text when it cannot start.
std::expected<void, std::string> start_scan_thread(ScanJob job);

}  // namespace kv
