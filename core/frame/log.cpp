#include "core/frame/log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/os/sys.h"

namespace kv {
namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point origin() {
  static const Clock::time_point t = Clock::now();
  return t;
}

std::mutex& long_line_mutex() {
  static auto* m = new std::mutex;  // never destroyed: detached threads may log at exit
  return *m;
}
}  // namespace

void log_origin_init() { (void)origin(); }

double elapsed_ms() {
  auto d = Clock::now() - origin();
  if (d.count() < 0) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return secs * 1000.0;
}

std::string log_time_prefix(double ms) {
  double r = std::nearbyint(ms);  // default rounding mode: ties to even
  char buf[32];
  std::snprintf(buf, sizeof buf, "%8.0f", r);
  return buf;
}

void log_line(std::string_view tag, std::string_view text) {
  std::string line = log_time_prefix(elapsed_ms());
  line.reserve(line.size() + tag.size() + text.size() + 8);
  line += " ms [";
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  // One write keeps lines whole; beyond PIPE_BUF the kernel may split a pipe write, so those
  // lines also take a lock against each other.
  // No or broken standard error: the line is dropped.
  if (line.size() > 4096) {
    std::lock_guard lk(long_line_mutex());
    (void)os::write_standard_error(line);
  } else {
    (void)os::write_standard_error(line);
  }
}

}  // namespace kv
