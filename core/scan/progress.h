// The "scan-progress" event: a thread per scan reads the scan's counters every 120 ms and
// sends one snapshot, the last one with `done` set.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/scan/scan_origin.h"
#include "core/scan/scan_state.h"

namespace kv {

// One "scan-progress" event: the counters of the state as the thread read them.
struct ScanProgress {
  uint64_t scan_id = 0;
  std::string root;  // display form
  uint64_t files = 0, dirs = 0, bytes = 0, alloc = 0, errors = 0;
  double elapsed_ms = 0;
  double files_per_sec = 0;
  std::string current;
  bool done = false;
  bool cancelled = false;
  uint64_t tick = 0;
  ScanMode mode = ScanMode::Walk;
  bool low_load = false;
  std::optional<uint64_t> scanned_at;
  bool slow = false;
  uint64_t excluded = 0;
  bool lost = false;
  // Comparable amounts: allocated bytes against the drive's used bytes for a walk of a whole
  // drive, table bytes read against its size for a file-table scan; a total of 0 is unknown.
  uint64_t work_done = 0;
  uint64_t work_total = 0;
};

// Where the events go; a failure to deliver one is the receiver's affair.
using ProgressSink = std::function<void(const ScanProgress&)>;

// What the file-table readers report, from any of their threads: the bytes read of all, and
// the progress text naming both in GB.
void mft_progress_callback(ScanState& state, uint64_t done, uint64_t total);

ScanProgress progress_snapshot(uint64_t scan_id, ScanState& state, double files_per_sec,
                               uint64_t tick, const ScanOrigin& origin);
// The diagnostic line of a tick: "1.2 s: 40 files, 3 folders".
std::string progress_log_line(const ScanProgress& p);
// The body of the "scan-progress" thread; returns after the event with `done` set.
void progress_thread_main(const ProgressSink& emit, uint64_t scan_id,
                          const std::shared_ptr<ScanState>& state, const ScanOrigin& origin,
                          std::chrono::milliseconds period = std::chrono::milliseconds(120));
// Starts that thread, detached; the system's text when it cannot start.
std::expected<void, std::string> start_progress_thread(ProgressSink emit, uint64_t scan_id,
                                                       std::shared_ptr<ScanState> state,
                                                       ScanOrigin origin);

}  // namespace kv
