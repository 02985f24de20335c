#include "core/scan/scan_thread.h"

#include <cstdio>
#include <system_error>

#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/os/error.h"
#include "core/scan/after_scan.h"

namespace kv {

std::string walk_summary_line(const ScanSummary& s, bool low_load) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      "%llu files, %llu folders, %.1f GB in %.0f ms (%llu threads, %s storage, %.0f folders/s",
      static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.folders),
      static_cast<double>(s.bytes) / 1073741824.0, s.elapsed_ms,
      static_cast<unsigned long long>(s.threads), os::media_kind_name(s.storage).data(),
      s.folders_per_sec);
  std::string line = buf;
  if (low_load) line += ", low-load";
  if (s.cancelled) line += ", cancelled";
  line += ")";
  return line;
}

void scan_thread_main(ScanJob job) {
  try {
    ScanSummary sum = walk_tree(job.state, job.options);
    log_line("scan", walk_summary_line(sum, job.options.rate != 0));
    if (!sum.cancelled) after_scan(job.state, job.scan_id, job.index_folder);
  } catch (const std::exception& e) {
    // The progress thread stops only on `done`; a walk that could not finish must still end.
    log_line("scan", std::string("scan failed: ") + e.what());
    job.state->done.store(true, std::memory_order_release);
  }
}

std::expected<void, std::string> start_scan_thread(ScanJob job) {
  try {
    rt::spawn_named("scan", [job = std::move(job)]() mutable { scan_thread_main(std::move(job)); });
  } catch (const std::system_error& e) {
    return std::unexpected(os::os_error(e.code().value()).text);
  }
  return {};
}

}  // namespace kv
