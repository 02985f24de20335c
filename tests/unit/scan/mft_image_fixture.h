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
#include <string>

#include <gtest/gtest.h>

#include "core/index/tree.h"
#include "core/index/tree_ops.h"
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

}  // namespace mfttest
