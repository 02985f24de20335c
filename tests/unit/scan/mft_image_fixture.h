// NTFS images made once per test program by tests/fixtures/ntfs_images.sh, and ntfs-3g mounts
// of them. Tests skip when the machine refuses root, FUSE, ntfs-3g or a private mount
// namespace, and fail when an image cannot be made.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/index/tree.h"
#include "core/index/tree_ops.h"
#include "core/scan/usn.h"
#include "support/private_mounts.h"
#include "unit/scan/scan_fixture.h"

namespace mfttest {

// Why the images cannot be had: a missing capability (root, FUSE, ntfs-3g, a private mount
// namespace) skips the tests; an image that failed to build fails them, with the script's words.
struct ImageProblem {
  bool missing_capability = false;
  std::string text;
};

// The folder holding basic.img and frag.img, or empty (with the problem) when they cannot be
// made.
inline const std::string& image_dir(ImageProblem* why = nullptr) {
  static std::string dir;
  static ImageProblem problem;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const char* src = std::getenv("KV_SOURCE_DIR");
    // A kept folder (KV_NTFS_IMAGE_DIR) lets a developer reuse the images between runs.
    const char* kept = std::getenv("KV_NTFS_IMAGE_DIR");
    std::string base =
        kept && *kept
            ? std::string(kept)
            : std::string(std::filesystem::temp_directory_path() / "kv-ntfs-imagesXXXXXX");
    if (!src || (!(kept && *kept) && !mkdtemp(base.data()))) {
      problem.text = "no source folder (KV_SOURCE_DIR) or scratch folder for the NTFS images";
    } else {
      int st = 0;
      const std::string out =
          scantest::run_capture({"sh", "-c", "exec \"$0\" \"$1\" 2>&1",
                                 std::string(src) + "/tests/fixtures/ntfs_images.sh", base},
                                &st);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) dir = base;
      if (!(kept && *kept)) {
        static std::string made;
        made = base;
        std::atexit([] { std::filesystem::remove_all(made); });
      }
      if (dir.empty()) {
        problem.missing_capability = WIFEXITED(st) && WEXITSTATUS(st) == 77;
        problem.text = (problem.missing_capability ? "" : "the NTFS images could not be made (") +
                       (WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                                      : "killed by signal " + std::to_string(WTERMSIG(st))) +
                       (problem.missing_capability ? "" : ")") + ": " + out;
      }
    }
  }
  if (why) *why = problem;
  return dir;
}

#define KV_NEED_IMAGES()                                               \
  if (mfttest::ImageProblem why_; mfttest::image_dir(&why_).empty()) { \
    if (why_.missing_capability) GTEST_SKIP() << why_.text;            \
    FAIL() << why_.text;                                               \
  }                                                                    \
  static_assert(true)

inline std::string image(const std::string& name) { return image_dir() + "/" + name; }

// An ntfs-3g mount of an image for the life of the object, in the program's private mount
// namespace. The daemon is this process's own child: it stays attached (no_detach) and is
// killed when the process dies, so a test killed at its limit leaves no daemon behind. The end
// unmounts and waits for the daemon to exit, because a FUSE unmount returns before the daemon
// has written back what it holds; an unmount that is refused (a file still open) detaches the
// mount and kills the daemon instead.
class Mount {
 public:
  explicit Mount(const std::string& img) {
    path_ = std::filesystem::temp_directory_path() / "kv-ntfs-mntXXXXXX";
    if (!mkdtemp(path_.data())) {
      path_.clear();
      return;
    }
    const std::string exe = on_path("ntfs-3g");
    if (exe.empty()) return;
    const std::vector<std::string> argv{exe, "-o", "no_detach", img, path_};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (daemon_ < 0) return;
    ok_ = wait_mounted();
  }
  ~Mount() {
    if (daemon_ > 0) {
      if (ok_ && ::umount2(path_.c_str(), 0) != 0) {
        ::umount2(path_.c_str(), MNT_DETACH);
        ::kill(daemon_, SIGKILL);
      }
      if (!ended_within(60000)) ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (!path_.empty()) rmdir(path_.c_str());
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  static std::string on_path(const std::string& name) {
    const char* p = std::getenv("PATH");
    std::stringstream dirs(p ? p : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
      if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return {};
  }
  bool mounted() const {
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point == path_) return true;
    }
    return false;
  }
  // The mount table wakes a poll on mountinfo whenever it changes: wait on that, not on time.
  bool wait_mounted() {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool up = false;
    while (!(up = mounted()) && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(daemon_, &st, WNOHANG) == daemon_) {
        daemon_ = -1;  // it gave up: nothing to unmount or wait for
        break;
      }
      pollfd p{fd, POLLPRI, 0};
      ::poll(&p, 1, 100);
    }
    if (fd >= 0) ::close(fd);
    return up;
  }
  bool ended_within(int ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, daemon_, 0));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, ms) == 1;
    ::close(fd);
    return ended;
  }

  std::string path_;
  pid_t daemon_ = -1;
  bool ok_ = false;
};

// Every node of a tree by its path below the root ("" for the root).
inline std::map<std::string, kv::NodeId> nodes_by_path(const kv::Tree& t) {
  std::map<std::string, kv::NodeId> out;
  std::vector<std::pair<kv::NodeId, std::string>> stack{{0, ""}};
  while (!stack.empty()) {
    auto [id, path] = stack.back();
    stack.pop_back();
    out.emplace(path, id);
    const kv::Node& n = t.node(id);
    for (uint32_t i = 0; i < n.child_count; ++i) {
      const kv::NodeId c = n.first_child + i;
      stack.emplace_back(c, path + "/" + std::string(t.name_bytes(c)));
    }
  }
  return out;
}

using scantest::ScratchEnv;
inline constexpr int64_t kFiletimePerSecond = 10'000'000;

#ifdef KV_USN_WRITER
// A small fresh volume with a few files and, when asked, a journal that names them, written by
// the fixture tool while the volume is not mounted.
struct JournalImage {
  scantest::ScratchEnv env;
  std::string img = env.root() + "/journal.img";
  std::map<std::string, uint64_t> records;  // name -> record number
  uint64_t journal_id = 0x1122334455ull;
  std::string spec;

  bool make(bool with_journal) {
    if (!scantest::run_ok({"truncate", "-s", "32M", img}) ||
        !scantest::run_ok({"mkntfs", "-F", "-f", "-q", img}))
      return false;
    {
      Mount m(img);
      if (!m.ok()) return false;
      scantest::mkdirs(m.path() + "/docs");
      scantest::write_file(m.path() + "/docs/report.txt", 5000);
      scantest::write_file(m.path() + "/big.bin", 200000);
      scantest::write_file(m.path() + "/small.txt", 10);
    }
    std::istringstream in(scantest::run_capture({"ntfsls", "-R", "-i", img}));
    std::string line;
    const std::regex row("^ *([0-9]+) +(.*)$");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_match(line, m, row)) records[m[2]] = std::stoull(m[1]);
    if (!with_journal) return true;
    const int64_t now = kv::filetime_now();
    const int64_t hour = 3600 * kFiletimePerSecond;
    auto ref = [&](const std::string& n) { return std::to_string(records.at(n)); };
    std::ostringstream s;
    s << "id " << journal_id << " 8192\n"
      << "hole 8192\n"
      << "v2 " << ref("big.bin") << " 5 0x100 0x20 " << now - 2 * hour << " big.bin\n"
      << "v2 " << ref("big.bin") << " 5 0x2 0x20 " << now - 2 * hour << " big.bin\n"
      << "v3 " << ref("small.txt") << " 5 0x1 0x20 " << now - hour << " small.txt\n"
      << "pad\n"
      << "v2 " << ref("report.txt") << " " << ref("docs") << " 0x2000 0x20 " << now - hour
      << " report.txt\n"
      << "v2 " << ref("docs") << " 5 0x100 0x10 " << now - hour << " docs\n"
      << "v2 " << ref("small.txt") << " 5 0x800 0x20 " << now - 30 * hour << " small.txt\n"
      << "v2 999 5 0x300 0x20 " << now - hour << " gone-ünï.txt\n";
    spec = s.str();
    return scantest::run_ok(
        {"sh", "-c", std::string("printf '%s' \"$0\" | ") + KV_USN_WRITER + " \"$1\"", spec, img});
  }
};

#endif

#define KV_NEED_JOURNAL_TOOLS()                                                                \
  if (geteuid() != 0 || access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "not root or no FUSE"; \
  KV_NEED_PRIVATE_MOUNTS()

}  // namespace mfttest
