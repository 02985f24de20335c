// Everything a scan needs before it becomes the current index, made in one call: the access
// check, the root in its display form, the plan, the exclusion filter, the media kind and the
// amount of work to expect. Nothing here touches the application's state, so a start that
// fails replaces nothing.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/frame/low_load.h"
#include "core/scan/progress.h"
#include "core/scan/scan_origin.h"
#include "core/scan/scan_thread.h"
#include "core/scan/walk.h"

namespace kv {

// A network path (or any path while the network is simulated) is walked with the low-load
// settings.
bool is_network_root(const std::string& path, bool simulate);

// How a root is walked: the low-load threads and rate for a network path, else the walk's own
// choice.
struct ScanPlan {
  bool network = false;
  WalkOptions options;
  ScanMode mode = ScanMode::Walk;
};
ScanPlan plan_scan(const std::string& root, bool simulate_network, const LowLoadSettings& low_load);

// The file table is read instead of walking for an administrator's scan of a whole NTFS
// drive without exclusion rules, or of any folder of one when the launch option asks for it.
struct ModeFacts {
  bool network = false;
  bool elevated = false;
  bool ntfs_mount = false;
  bool drive_root = false;
  bool rules_empty = true;
  bool mft_option = false;
};
ScanMode choose_scan_mode(const ModeFacts& facts);

struct ScanRequest {
  std::string path;  // as the page sent it
  bool simulate_network = false;
  LowLoadSettings low_load;
  std::string data_dir;
  bool mft_option = false;
};

struct PreparedScan {
  std::shared_ptr<ScanState> state;  // the pending root; `work_total` already set
  WalkOptions options;
  ScanOrigin origin;
  std::string index_folder;
};

// Fails with the one translated message the page shows: an "acc." text of the access check, or
// "err.scan" with the reason.
std::expected<PreparedScan, std::string> prepare_scan(const ScanRequest& request);

// Starts the "scan" and "scan-progress" threads of a prepared scan under its id, `after` to run
// when the scan is done; the system's text when either cannot start (a scan thread already
// started keeps running).
std::expected<void, std::string> launch_scan(const PreparedScan& scan, uint64_t scan_id,
                                             ProgressSink emit, AfterScan after);

}  // namespace kv
