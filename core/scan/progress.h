// The "scan-progress" event: a thread per scan reads the scan's counters every 120 ms and
// sends one snapshot, the last one with `done` set.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/frame/json.h"
#include "core/scan/scan_state.h"

namespace kv {

// How the scan came about, as the event reports it.
struct ProgressOrigin {
  std::optional<uint64_t> scanned_at;  // set for an index opened from a file
  std::string mode;                    // "walk", "mft" or "saved"
  std::string storage;                 // "ssd", "hdd", "unknown", or empty for an opened index
  bool low_load = false;
};

using EmitFn = std::function<void(const json& payload)>;

json progress_snapshot(uint64_t scan_id, ScanState& state, double files_per_sec, uint64_t tick,
                       const ProgressOrigin& origin);
// The body of the "scan-progress" thread; returns after the event with `done` set.
void progress_thread_main(const EmitFn& emit, uint64_t scan_id,
                          const std::shared_ptr<ScanState>& state, const ProgressOrigin& origin,
                          std::chrono::milliseconds period = std::chrono::milliseconds(120));
// Starts that thread, detached; the system's text when it cannot start.
std::expected<void, std::string> start_progress_thread(EmitFn emit, uint64_t scan_id,
                                                       std::shared_ptr<ScanState> state,
                                                       ProgressOrigin origin);

}  // namespace kv
