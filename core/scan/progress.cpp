/*
 * Reports a running scan to a sink at a steady pace. Scan threads write counters into the shared
 * ScanState, and the reporting thread loads them, works out a rate and sends a snapshot per tick.
 * The counters are atomics; the current text is a string and so is guarded by current_mutex. The
 * done flag ends the loop, after a last tick that reads the final figures.
 */
#include "core/scan/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/os/error.h"
#include "core/os/priority.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

void mft_progress_callback(ScanState& st, uint64_t done, uint64_t total) {
  st.work_total.store(total);
  st.mft_done.store(done);
  const double gb = 1073741824.0;
  // Built before the lock is taken, so translation does not hold up a snapshot.
  std::string text = translate(
      "scan.mftProgress", {{"done", decimal_text(done / gb)}, {"total", decimal_text(total / gb)}});
  std::lock_guard g(st.current_mutex);
  st.current = std::move(text);
}

ScanProgress progress_snapshot(uint64_t scan_id, ScanState& st, double files_per_sec, uint64_t tick,
                               const ScanOrigin& origin) {
  ScanProgress p;
  p.scan_id = scan_id;
  p.root = st.root;
  p.files = st.files.load(std::memory_order_relaxed);
  p.dirs = st.dirs.load(std::memory_order_relaxed);
  p.bytes = st.bytes.load(std::memory_order_relaxed);
  p.alloc = st.alloc.load(std::memory_order_relaxed);
  p.errors = st.errors.load(std::memory_order_relaxed);
  uint64_t mft_done;
  {
    std::lock_guard g(st.current_mutex);
    p.current = st.current;
    p.done = st.done.load(std::memory_order_acquire);
    p.cancelled = st.cancel.load();
    p.excluded = st.excluded.load();
    p.lost = st.lost.load();
    p.work_total = st.work_total.load();
    mft_done = st.mft_done.load();
  }
  // Once done, the time is the stored one and stands still; until then it runs from the start.
  p.elapsed_ms = p.done ? static_cast<double>(st.elapsed_micros.load()) / 1000.0
                        : seconds_since(st.started) * 1000.0;
  const double secs = p.elapsed_ms / 1000.0;
  // Only a walk can be slow: at once on a hard disk, otherwise after more than 8 s below 60000
  // files per second. 500000 files in 10 s make 50000, so slow is set. The time test comes first,
  // which also keeps the division from zero.
  p.slow = origin.mode == ScanMode::Walk &&
           (origin.storage == os::MediaKind::Hdd ||
            (secs > 8.0 && static_cast<double>(p.files) / secs < 60000.0));
  p.files_per_sec = files_per_sec;
  p.tick = tick;
  p.mode = origin.mode;
  p.low_load = origin.low_load;
  p.scanned_at = origin.scanned_at;
  p.work_done = origin.mode == ScanMode::Mft ? mft_done : p.alloc;
  return p;
}

std::string progress_log_line(const ScanProgress& p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f s: ", p.elapsed_ms / 1000.0);
  return buf + std::to_string(p.files) + " files, " + std::to_string(p.dirs) + " folders";
}

void progress_thread_main(const ProgressSink& emit, uint64_t scan_id,
                          const std::shared_ptr<ScanState>& st, const ScanOrigin& origin,
                          std::chrono::milliseconds period) {
  os::raise_thread_priority();
  Clock::time_point last = Clock::now();
  uint64_t last_files = 0;
  double rate = 0;
  for (uint64_t tick = 1;; ++tick) {
    const bool done = st->done.load(std::memory_order_acquire);
    const uint64_t files = st->files.load(std::memory_order_relaxed);
    if (done) {
      // The last rate is the average over the whole scan: 120000 files in 4000000 microseconds
      // give 30000 per second.
      rate = static_cast<double>(files) /
             std::max(static_cast<double>(st->elapsed_micros.load()) / 1e6, 0.001);
    } else {
      const double dt = std::max(seconds_since(last), 0.001);
      // The counters are unsigned, so a count that has dropped gives 0 instead of wrapping to a
      // huge number.
      const double now_rate = static_cast<double>(files > last_files ? files - last_files : 0) / dt;
      // Smooths by averaging with the previous rate: 1000, then a measured 2000, shows 1500.
      rate = tick == 1 ? now_rate : (now_rate + rate) / 2.0;
    }
    last = Clock::now();
    const ScanProgress snap = progress_snapshot(scan_id, *st, rate, tick, origin);
    // Logs ticks 1, 9, 17 and so on, roughly once a second at a 120 ms period.
    if (tick % 8 == 1) log_line("scan", progress_log_line(snap));
    if (emit) {
      try {
        emit(snap);
      } catch (...) {
        // A page that cannot take the event misses it; the scan goes on.
      }
    }
    // Tests the flag read at the top of the tick, not snap.done. If the scan finishes in mid-tick,
    // that snapshot may mix old counters with a set flag, so one more tick sends the final ones.
    if (done) return;
    std::this_thread::sleep_for(period);
    last_files = files;
  }
}

std::expected<void, std::string> start_progress_thread(ProgressSink emit, uint64_t scan_id,
                                                       std::shared_ptr<ScanState> state,
                                                       ScanOrigin origin) {
  try {
    // The closure owns the sink and a share of the state, so both outlive the caller for as long
    // as the thread runs.
    rt::spawn_named("scan-progress", [emit = std::move(emit), scan_id, state = std::move(state),
                                      origin = std::move(origin)] {
      progress_thread_main(emit, scan_id, state, origin);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(os::os_error(e.code().value()).text);
  }
  return {};
}

}  // namespace kv
