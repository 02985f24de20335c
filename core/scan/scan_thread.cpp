/*
 * Runs one scan on its own thread, from the chosen mode to the after-scan step. scan_thread_main
 * tries the file table when the job asks for it and falls back to walk_tree on the same ScanState
 * when that read fails. Both ways publish the tree in the state before `after` is called, so that
 * step finds a complete index.
 */
#include "core/scan/scan_thread.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/index/mutate.h"
#include "core/os/error.h"
#include "core/scan/mft.h"
#include "core/scan/progress.h"
#include "core/scan/publish.h"
#include "core/scan/usn.h"

namespace kv {

// The format leaves its bracket open so that the suffixes can follow inside it. Sizes are divided
// by 2^30: 5,368,709,120 bytes print as "5.0 GB".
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

namespace {

// The file-table scan of the job's root: published and handed to the after-scan step, or false
// when the folders must be walked instead.
bool mft_scan_job(const ScanJob& job) {
  const auto t0 = std::chrono::steady_clock::now();
  // Taken before the table is read: a change made during the read then lies at or after this
  // position and is not lost to a later look at the journal.
  std::optional<std::pair<uint64_t, int64_t>> usn = query_usn_journal_for_scan(job.state->root);
  ScanState& st = *job.state;
  auto r = mft_scan(st.root, mft_scan_readers(), 8, [&st](uint64_t done, uint64_t total) {
    mft_progress_callback(st, done, total);
  });
  if (!r) {
    log_line("scan", "MFT unavailable (" + r.error() + "); walking folders instead");
    // The walk goes on with the same state, so the progress of the failed read is wiped; a
    // `work_total` of 0 means unknown.
    st.mft_done.store(0);
    st.work_total.store(0);
    return false;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  char buf[160];
  std::snprintf(buf, sizeof buf, "MFT: %llu records, %llu MB read, %.0f ms",
                static_cast<unsigned long long>(r->records),
                static_cast<unsigned long long>(r->bytes_read / 1048576), ms);
  log_line("scan", buf);
  {
    std::lock_guard g(st.current_mutex);
    st.current.clear();
  }
  publish_tree(st, std::move(r->tree), ms / 1000.0);
  if (job.after) job.after(job.state, job.scan_id, job.index_folder, usn, true);
  return true;
}

}  // namespace

void scan_thread_main(ScanJob job) {
  try {
    if (job.mode == ScanMode::Mft && mft_scan_job(job)) return;
    ScanSummary sum = walk_tree(job.state, job.options);
    log_line("scan", walk_summary_line(sum, job.options.rate != 0));
    // A cancelled walk is published but not handed on. A walk has no journal position to pass, and
    // it honours the user's cancel, hence the last two arguments.
    if (!sum.cancelled && job.after)
      job.after(job.state, job.scan_id, job.index_folder, std::nullopt, false);
  } catch (const std::exception& e) {
    // The progress thread stops only on `done`; a walk that could not finish must still end.
    log_line("scan", std::string("scan failed: ") + e.what());
    job.state->done.store(true, std::memory_order_release);
  }
}

// The job moves into the thread's function, and its shared pointer keeps the state alive for as
// long as the scan runs.
std::expected<void, std::string> start_scan_thread(ScanJob job) {
  try {
    rt::spawn_named("scan", [job = std::move(job)]() mutable { scan_thread_main(std::move(job)); });
  } catch (const std::system_error& e) {
    return std::unexpected(os::os_error(e.code().value()).text);
  }
  return {};
}

}  // namespace kv
