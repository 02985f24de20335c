#include "core/os/fs_link.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/os/file_stamp.h"

namespace kv::os {

namespace {

constexpr long kBtrfsMagic = 0x9123683E;
constexpr uint32_t kNtfsCompressed = 0x800;

}  // namespace

std::optional<std::string> junction_target(const std::string& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return std::nullopt;
  auto text = link_text(path);
  if (!text || text->empty()) return std::nullopt;
  // A link whose target cannot be reached keeps its text: a folder moved to a drive that is not
  // attached is still a moved folder. Only a target that is there and is no folder rules it out.
  // Nothing is mounted on demand to find out.
  struct statx ts {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &ts) == 0 &&
      (ts.stx_mode & S_IFMT) != S_IFDIR)
    return std::nullopt;
  std::filesystem::path target(*text);
  if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
  // Core paths carry no trailing "/" but on the root itself, so the target compares with the
  // paths of rows and moves.
  std::string out = target.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool folder_is_compressed(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  if (fs.f_type == kBtrfsMagic) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
      return false;
    return (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) &&
           (sx.stx_attributes & STATX_ATTR_COMPRESSED);
  }
  // ntfs-3g hands out the NTFS attribute word, big-endian, through an extended attribute.
  unsigned char attr[4];
  ssize_t n = ::lgetxattr(path.c_str(), "system.ntfs_attrib_be", attr, sizeof attr);
  if (n != 4) return false;
  uint32_t v = uint32_t{attr[0]} << 24 | uint32_t{attr[1]} << 16 | uint32_t{attr[2]} << 8 | attr[3];
  return (v & kNtfsCompressed) != 0;
}

}  // namespace kv::os
