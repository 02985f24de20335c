#include "core/scan/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/frame/wtf8.h"
#include "core/os/error.h"
#include "core/os/priority.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

json progress_snapshot(uint64_t scan_id, ScanState& st, double files_per_sec, uint64_t tick,
                       const ProgressOrigin& origin) {
  const uint64_t files = st.files.load(std::memory_order_relaxed);
  const uint64_t dirs = st.dirs.load(std::memory_order_relaxed);
  const uint64_t bytes = st.bytes.load(std::memory_order_relaxed);
  const uint64_t alloc = st.alloc.load(std::memory_order_relaxed);
  const uint64_t errors = st.errors.load(std::memory_order_relaxed);
  std::string current;
  bool done, cancelled, lost;
  uint64_t excluded, work_total, mft_done;
  double elapsed_ms;
  {
    std::lock_guard g(st.current_mutex);
    current = st.current;
    done = st.done.load(std::memory_order_acquire);
    cancelled = st.cancel.load();
    excluded = st.excluded.load();
    lost = st.lost.load();
    work_total = st.work_total.load();
    mft_done = st.mft_done.load();
  }
  elapsed_ms = done ? static_cast<double>(st.elapsed_micros.load()) / 1000.0
                    : seconds_since(st.started) * 1000.0;
  const double secs = elapsed_ms / 1000.0;
  const bool slow =
      origin.mode == "walk" &&
      (origin.storage == "hdd" || (secs > 8.0 && static_cast<double>(files) / secs < 60000.0));
  json j = json::object();
  j["scanId"] = scan_id;
  j["root"] = lossy_utf8(st.root);
  j["files"] = files;
  j["dirs"] = dirs;
  j["bytes"] = bytes;
  j["alloc"] = alloc;
  j["errors"] = errors;
  j["elapsedMs"] = elapsed_ms;
  j["filesPerSec"] = files_per_sec;
  j["current"] = current;
  j["done"] = done;
  j["cancelled"] = cancelled;
  j["tick"] = tick;
  j["mode"] = origin.mode;
  j["lowLoad"] = origin.low_load;
  j["scannedAt"] = origin.scanned_at ? json(*origin.scanned_at) : json(nullptr);
  j["slow"] = slow;
  j["excluded"] = excluded;
  j["lost"] = lost;
  j["workDone"] = origin.mode == "mft" ? mft_done : alloc;
  j["workTotal"] = work_total;
  return j;
}

void progress_thread_main(const EmitFn& emit, uint64_t scan_id,
                          const std::shared_ptr<ScanState>& st, const ProgressOrigin& origin,
                          std::chrono::milliseconds period) {
  os::raise_thread_priority();
  Clock::time_point last = Clock::now();
  uint64_t last_files = 0;
  double rate = 0;
  for (uint64_t tick = 1;; ++tick) {
    const bool done = st->done.load(std::memory_order_acquire);
    const uint64_t files = st->files.load(std::memory_order_relaxed);
    if (done) {
      rate = static_cast<double>(files) /
             std::max(static_cast<double>(st->elapsed_micros.load()) / 1e6, 0.001);
    } else {
      const double dt = std::max(seconds_since(last), 0.001);
      const double now_rate = static_cast<double>(files > last_files ? files - last_files : 0) / dt;
      rate = tick == 1 ? now_rate : (now_rate + rate) / 2.0;
    }
    last = Clock::now();
    json snap = progress_snapshot(scan_id, *st, rate, tick, origin);
    if (tick % 8 == 1) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.1f s: ", snap["elapsedMs"].get<double>() / 1000.0);
      log_line("scan", std::string(buf) + std::to_string(snap["files"].get<uint64_t>()) +
                           " files, " + std::to_string(snap["dirs"].get<uint64_t>()) + " folders");
    }
    if (emit) {
      try {
        emit(snap);
      } catch (...) {
        // A page that cannot take the event misses it; the scan goes on.
      }
    }
    if (done) return;
    std::this_thread::sleep_for(period);
    last_files = files;
  }
}

std::expected<void, std::string> start_progress_thread(EmitFn emit, uint64_t scan_id,
                                                       std::shared_ptr<ScanState> state,
                                                       ProgressOrigin origin) {
  try {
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
