/*
 * Turns a request into a scan that is ready to run, then starts its threads. prepare_scan runs its
 * checks in order and stops at the first that fails; what passes is gathered in a PreparedScan
 * with a fresh ScanState. launch_scan gives that one state to the scan thread, which fills it, and
 * to the progress thread, which reports from it. Between the two calls no scan thread runs, so the
 * caller can still drop the prepared scan.
 */
#include "core/scan/scan_start.h"

#include <cerrno>
#include <chrono>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/sys_facts.h"
#include "core/index/tree.h"
#include "core/os/error.h"
#include "core/os/ntfs_volume.h"
#include "core/os/sys.h"
#include "core/os/volumes.h"
#include "core/scan/access.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/scan_thread.h"

namespace kv {
namespace {

std::string scan_error(const std::string& path, const std::string& e) {
  return translate("err.scan", {{"path", path}, {"e", e}});
}

bool is_drive_root(const std::string& root) {
  auto m = os::mount_of(root);
  return m && m->mount_point == root;
}

}  // namespace

bool is_network_root(const std::string& path, bool simulate) {
  return simulate || os::is_network_path(path);
}

ScanPlan plan_scan(const std::string& root, bool simulate_network,
                   const LowLoadSettings& low_load) {
  ScanPlan p;
  p.network = is_network_root(root, simulate_network);
  if (p.network) {
    p.options.threads = low_load.threads;
    p.options.rate = low_load.rate;
  }
  p.mode = ScanMode::Walk;
  return p;
}

// The first three facts are required in every case; the launch option replaces only the last two
// conditions. With exclusion rules present, an elevated scan of a local NTFS drive root walks, but
// with `mft_option` set it reads the file table.
ScanMode choose_scan_mode(const ModeFacts& f) {
  if (f.network || !f.elevated || !f.ntfs_mount) return ScanMode::Walk;
  return (f.rules_empty && f.drive_root) || f.mft_option ? ScanMode::Mft : ScanMode::Walk;
}

std::expected<PreparedScan, std::string> prepare_scan(const ScanRequest& req) {
  const std::string& path = req.path;
  if (path.empty()) return std::unexpected(translate("err.scanNoPath"));
  if (auto acc = check_folder_access(path, access_timeout_seconds(path)); !acc) {
    log_line("scan", "cannot start: " + acc.error());
    return std::unexpected(acc.error());
  }
  auto root = normalize_scan_root(path);
  if (!root) return std::unexpected(scan_error(path, root.error()));
  // A scan root's name fills the node's whole name-length field; a longer root cannot be stored.
  if (root->size() > kMaxNameLen)
    return std::unexpected(scan_error(path, os::os_error(ENAMETOOLONG).text));
  auto st = scan_state_for_root(*root);
  if (!st) return std::unexpected(scan_error(path, st.error()));

  PreparedScan s;
  s.state = std::move(*st);
  ScanPlan plan = plan_scan(*root, req.simulate_network, req.low_load);
  s.options = plan.options;
  const ExcludeRules rules = load_exclude_rules(req.data_dir);
  s.options.filter = std::make_shared<ExclusionFilter>(compile_exclude_filter(rules));
  // A network root keeps the walk that plan_scan set, whatever the rights or the launch option.
  if (!plan.network) {
    auto m = os::mount_of(*root);
    plan.mode =
        choose_scan_mode(ModeFacts{false, os::is_elevated(), m && os::is_ntfs_capable_mount(*m),
                                   m && m->mount_point == *root, rules.empty(), req.mft_option});
  }
  const os::MediaKind media = scan_media_kind(*root);
  s.options.media = media;
  s.origin = ScanOrigin{std::nullopt, plan.mode, media, plan.network};
  s.index_folder = index_dir(req.data_dir);
  // Used bytes measure the work only when a whole drive is walked; for a subfolder, or a volume
  // that is not ready, `work_total` stays 0, which means unknown.
  if (plan.mode == ScanMode::Walk && is_drive_root(*root)) {
    VolumeInfo v = volume_info_with_timeout(*root, std::chrono::seconds(2));
    if (v.ready && v.total > v.free) s.state->work_total.store(v.used);
  }
  return s;
}

// The scan thread comes first: when it cannot start, the error returns before there is a progress
// thread, which would otherwise wait for a `done` that nobody sets.
std::expected<void, std::string> launch_scan(const PreparedScan& s, uint64_t scan_id,
                                             ProgressSink emit, AfterScan after) {
  if (auto r = start_scan_thread(
          ScanJob{s.state, s.options, scan_id, s.origin.mode, s.index_folder, std::move(after)});
      !r)
    return r;
  return start_progress_thread(std::move(emit), scan_id, s.state, s.origin);
}

}  // namespace kv
