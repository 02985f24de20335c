#include "core/os/spawn.h"

#include "core/os/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace kv::os {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> limit_cap_ms{0};

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child that never reads its input must not end this process with SIGPIPE.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Owns the spawn attribute objects so that every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has ended; it stays a zombie (not reaped), so its pid and process group
// id cannot be handed to another process before the final wait.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  int r = retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
  return r == 0 && info.si_pid == pid;
}

void reap(pid_t pid, SpawnResult& res) {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  if (res.end != SpawnEnd::Exited || r < 0) return;
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.end = SpawnEnd::Signalled;
    res.signal = WTERMSIG(status);
  }
}

// One captured stream: our read end and what came through it.
struct Sink {
  UniqueFd fd;
  std::string* into = nullptr;
};

}  // namespace

std::expected<SpawnResult, OsError> spawn(const SpawnRequest& req) {
  ignore_sigpipe_once();
  SpawnSetup s;
  Pipe in, out, err;
  // A detached child has no pipes: nobody would read them.
  const bool feed = req.input && !req.detach;
  const bool capture_out = req.capture_stdout && !req.detach;
  const bool capture_err = req.capture_stderr && !req.detach;
  // A stream is a pipe when asked for, else the null device; inherited ones stay as they are.
  auto attach = [&](bool piped, Pipe& p, bool child_reads, int target) -> std::optional<OsError> {
    if (!piped) {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                       child_reads ? O_RDONLY : O_WRONLY, 0);
      return std::nullopt;
    }
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    posix_spawn_file_actions_adddup2(&s.actions, child_reads ? p.read.get() : p.write.get(),
                                     target);
    return std::nullopt;
  };
  if (!req.inherit_streams) {
    if (auto e = attach(feed, in, true, 0)) return std::unexpected(*e);
    if (auto e = attach(capture_out, out, false, 1)) return std::unexpected(*e);
    if (auto e = attach(capture_err, err, false, 2)) return std::unexpected(*e);
  }
  // A descriptor opened elsewhere without close-on-exec would keep a concurrent child's pipe
  // open and delay its end of output.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (req.work_dir) posix_spawn_file_actions_addchdir_np(&s.actions, req.work_dir->c_str());

  // Own process group, so that a kill reaches what the child starts; default signal handling
  // and an empty mask, since ignored signals and the mask survive exec.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A session leader leads its group already (and may not be moved into another one).
  posix_spawnattr_setflags(&s.attr, (req.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (req.env) {
    for (const auto& e : *req.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  const auto started = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, req.program.c_str(), &s.actions, &s.attr, argv.data(),
                         req.env ? envp.data() : environ);
  // The child's ends belong to the child alone now; holding them would hide its end of output.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) return std::unexpected(os_error(rc));

  SpawnResult res;
  if (req.detach) {
    std::thread([pid] {
      int status = 0;
      retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    }).detach();
    return res;
  }
  UniqueFd pidfd(open_pidfd(pid));
  Sink sinks[2] = {{std::move(out.read), &res.out}, {std::move(err.read), &res.err}};
  for (auto& k : sinks)
    if (k.fd.get() >= 0) set_nonblocking(k.fd.get());
  UniqueFd input = std::move(in.write);
  size_t written = 0;
  if (input.get() >= 0) {
    set_nonblocking(input.get());
    if (req.input->empty()) input.reset();
  }
  bool ended = false;
  auto limit = req.limit;
  if (const auto cap = spawn_limit_cap(); cap.count() > 0 && limit.count() > 0)
    limit = std::min(limit, cap);
  const auto deadline = started + limit;

  auto kill_group = [&](SpawnEnd why) {
    ::kill(-pid, SIGKILL);
    res.end = why;
  };

  for (;;) {
    if (!ended) ended = child_ended(pid);
    const bool reading = sinks[0].fd.get() >= 0 || sinks[1].fd.get() >= 0;
    if (ended && !reading) break;

    int wait_ms = -1;
    if (limit.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        kill_group(SpawnEnd::TimedOut);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_pid = -1, idx_sink[2] = {-1, -1};
    if (input.get() >= 0) {
      idx_in = n;
      fds[n++] = {input.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i)
      if (sinks[i].fd.get() >= 0) {
        idx_sink[i] = n;
        fds[n++] = {sinks[i].fd.get(), POLLIN, 0};
      }
    if (!ended && pidfd.get() >= 0) {
      idx_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    // Without a process descriptor the child's end is looked for every 10 ms.
    if (!ended && pidfd.get() < 0 && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill_group(SpawnEnd::TimedOut);
      break;
    }
    if (idx_pid >= 0 && fds[idx_pid].revents) ended = child_ended(pid);

    if (idx_in >= 0 && fds[idx_in].revents) {
      const std::string& data = *req.input;
      ssize_t w = ::write(input.get(), data.data() + written, data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that closed its input ends the writing; that is not a failure.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) input.reset();
    }
    bool capped = false;
    for (int i = 0; i < 2; ++i) {
      if (idx_sink[i] < 0 || !fds[idx_sink[i]].revents) continue;
      Sink& k = sinks[i];
      char buf[65536];
      ssize_t r = ::read(k.fd.get(), buf, sizeof buf);
      if (r > 0) {
        const size_t room = req.output_cap - std::min(req.output_cap, k.into->size());
        k.into->append(buf, std::min(room, static_cast<size_t>(r)));
        if (static_cast<size_t>(r) > room) capped = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        k.fd.reset();
      }
    }
    if (capped) {
      kill_group(SpawnEnd::Capped);
      break;
    }
  }
  input.reset();
  for (auto& k : sinks) k.fd.reset();
  reap(pid, res);
  return res;
}

void set_spawn_limit_cap(std::chrono::milliseconds cap) { limit_cap_ms = cap.count(); }
std::chrono::milliseconds spawn_limit_cap() {
  return std::chrono::milliseconds(limit_cap_ms.load());
}

std::vector<std::string> search_folders() {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> program_in_folder(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty()) return std::nullopt;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> find_in_path(const std::string& name) {
  for (const auto& dir : search_folders())
    if (auto p = program_in_folder(dir, name)) return p;
  return std::nullopt;
}

namespace {

// Only root or this user can change it: owned by one of them and writable by no one else; a
// folder may be writable by all under the sticky bit.
bool changed_only_by_us(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Every folder from `dir` (a real path) up to the root.
bool folders_changed_only_by_us(std::string dir) {
  for (;;) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !changed_only_by_us(st))
      return false;
    if (dir == "/") return true;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

std::optional<std::string> trusted_program_in_folder(const std::string& folder,
                                                     const std::string& name) {
  auto found = program_in_folder(folder, name);
  if (!found) return std::nullopt;
  auto real = real_path(*found);
  auto real_folder = real_path(folder);
  if (!real || !real_folder) return std::nullopt;
  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changed_only_by_us(st))
    return std::nullopt;
  const size_t slash = real->rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : real->substr(0, slash);
  if (!folders_changed_only_by_us(parent) || !folders_changed_only_by_us(*real_folder))
    return std::nullopt;
  return real;
}

}  // namespace kv::os
