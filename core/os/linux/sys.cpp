/*
 * Answers questions about the running process and prepares its standard streams. What cannot be
 * found out is reported as 0 or an empty optional, so callers need a fallback. The process age
 * joins the start ticks parsed from /proc with the boot clock.
 */
#include "core/os/sys.h"

#include "core/os/fd.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace kv::os {

// Counts the processors this process may run on, not those installed: pinned to two of eight, it
// gives 2.
unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return 0;
}

bool is_elevated() { return geteuid() == 0; }

std::string_view platform_name() { return "linux"; }

bool can_restart_elevated() { return false; }

// With one of 0 to 2 closed, a later open could take that number and receive output meant for the
// stream.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is this one while the lower ones are open.
    int got = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (got < 0) return;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

bool write_standard_error(std::string_view bytes) { return write_all(2, bytes).has_value(); }

std::optional<uint64_t> parse_stat_start_ticks(std::string_view s) {
  // The command name in field 2 is in parentheses and may itself hold spaces and ")".
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Counting resumes after the last ")", so in "7 (a) b) S 1" the "S" is field 3.
  std::string_view rest = s.substr(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    if (++field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
      // The whole field must be digits; a partly read number is refused.
      if (ec != std::errc() || p != rest.data() + j) return std::nullopt;
      return v;
    }
    i = j;
  }
  return std::nullopt;
}

std::optional<uint64_t> process_age_ms() {
  std::ifstream f("/proc/self/stat");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto ticks = parse_stat_start_ticks(ss.str());
  long hz = ::sysconf(_SC_CLK_TCK);
  // The boot clock includes time spent suspended, as the start ticks do.
  struct timespec now {};
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  uint64_t now_ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  // At 100 ticks a second, 12345 ticks are 123450 ms.
  uint64_t start_ms = *ticks * 1000 / static_cast<uint64_t>(hz);
  return now_ms > start_ms ? now_ms - start_ms : 0;
}

}  // namespace kv::os
