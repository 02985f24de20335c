// NTFS images made once per test program by tests/fixtures/ntfs_images.sh, and ntfs-3g mounts
// of them. Tests skip when the machine refuses root, FUSE or ntfs-3g.
#pragma once
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "unit/scan/scan_fixture.h"

namespace mfttest {

// The folder holding basic.img and frag.img, or empty (with the reason) when they cannot be made.
inline const std::string& image_dir(std::string* why = nullptr) {
  static std::string dir, reason;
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
      reason = "no source folder or scratch folder";
    } else {
      int st = 0;
      scantest::run_capture({std::string(src) + "/tests/fixtures/ntfs_images.sh", base}, &st);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) dir = base;
      if (!(kept && *kept)) {
        static std::string made;
        made = base;
        std::atexit([] { std::filesystem::remove_all(made); });
      }
      if (dir.empty())
        reason = WIFEXITED(st) && WEXITSTATUS(st) == 77 ? "not root, or no FUSE / ntfs-3g"
                                                        : "the image script failed";
    }
  }
  if (why) *why = reason;
  return dir;
}

#define KV_NEED_IMAGES()                                       \
  std::string why_;                                            \
  if (mfttest::image_dir(&why_).empty()) GTEST_SKIP() << why_; \
  static_assert(true)

inline std::string image(const std::string& name) { return image_dir() + "/" + name; }

// An ntfs-3g mount of an image for the life of the object.
class Mount {
 public:
  explicit Mount(const std::string& img) {
    path_ = std::filesystem::temp_directory_path() / "kv-ntfs-mntXXXXXX";
    if (!mkdtemp(path_.data())) {
      path_.clear();
      return;
    }
    ok_ = scantest::run_ok({"ntfs-3g", img, path_});
  }
  ~Mount() {
    if (ok_) scantest::run_ok({"umount", path_});
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
  static_assert(true)

}  // namespace mfttest
