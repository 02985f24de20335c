// The "scan" thread: it walks the root, logs the outcome and hands a finished scan to the
// after-scan step.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/scan/scan_origin.h"
#include "core/scan/walk.h"

namespace kv {

// What follows a finished scan (its saving, comparison and the suggestions' figures), given by
// the layer above that knows those subsystems: the usn position of a file-table scan, and
// whether the user's cancel is ignored (a file-table scan is saved after it too).
using AfterScan = std::function<void(
    const std::shared_ptr<ScanState>& state, uint64_t scan_id, const std::string& index_folder,
    std::optional<std::pair<uint64_t, int64_t>> usn, bool ignores_cancel)>;

struct ScanJob {
  std::shared_ptr<ScanState> state;
  WalkOptions options;
  uint64_t scan_id = 0;
  ScanMode mode = ScanMode::Walk;
  std::string index_folder;
  AfterScan after;  // none: the scan is published and nothing follows
};

// The log line of a finished walk.
std::string walk_summary_line(const ScanSummary& s, bool low_load);

void scan_thread_main(ScanJob job);
// Starts the detached thread "scan"; the system's text when it cannot start.
std::expected<void, std::string> start_scan_thread(ScanJob job);

}  // namespace kv
