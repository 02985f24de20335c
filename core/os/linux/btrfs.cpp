#include "core/os/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace kv::os {

namespace {

constexpr long kBtrfsMagic = 0x9123683E;
constexpr uint32_t kNtfsCompressed = 0x800;
// The bytes of a file extent item before its disk address: generation, ram_bytes,
// compression, encryption, other_encoding and type; then disk address, disk length, offset
// into the extent and the length the item covers in the file.
constexpr size_t kExtentHeader = 21;
constexpr size_t kTypeAt = 20;
constexpr size_t kRamBytesAt = 8;
constexpr size_t kRegularItem = kExtentHeader + 32;
// Newer kernels rewrite a range uncompressed on request; older ones reject the flag.
constexpr uint64_t kDefragNoCompress = 8;
constexpr int kUncompressPasses = 3;

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool on_btrfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == kBtrfsMagic;
}

struct ExtentBytes {
  uint64_t disk = 0;     // stored, each extent once
  uint64_t covered = 0;  // file bytes the items cover (what the system counts in st_blocks)
};

// The file's data extents, from the subvolume's own tree; none when the search is refused (it
// needs CAP_SYS_ADMIN).
std::optional<ExtentBytes> extent_bytes(int fd, uint64_t ino) {
  std::vector<uint64_t> area((sizeof(btrfs_ioctl_search_args_v2) + 65536) / 8 + 1);
  auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(area.data());
  uint64_t next_offset = 0;
  ExtentBytes total;
  std::set<uint64_t> seen;  // an extent shared by several parts of the file counts once
  for (;;) {
    std::memset(args, 0, sizeof *args);
    args->key.tree_id = 0;
    args->key.min_objectid = args->key.max_objectid = ino;
    args->key.min_type = args->key.max_type = BTRFS_EXTENT_DATA_KEY;
    args->key.min_offset = next_offset;
    args->key.max_offset = UINT64_MAX;
    args->key.max_transid = UINT64_MAX;
    args->key.nr_items = 4096;
    args->buf_size = 65536;
    if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) return std::nullopt;
    if (args->key.nr_items == 0) break;
    const uint8_t* p = args->buf;
    const uint8_t* end = args->buf + args->buf_size;
    uint64_t last = 0;
    for (uint32_t i = 0; i < args->key.nr_items; ++i) {
      if (p + sizeof(btrfs_ioctl_search_header) > end) return std::nullopt;
      btrfs_ioctl_search_header h;
      std::memcpy(&h, p, sizeof h);
      p += sizeof h;
      if (p + h.len > end) return std::nullopt;
      last = h.offset;
      if (h.objectid == ino && h.type == BTRFS_EXTENT_DATA_KEY && h.len >= kExtentHeader) {
        const uint8_t type = p[kTypeAt];
        if (type == BTRFS_FILE_EXTENT_INLINE) {
          total.disk += h.len - kExtentHeader;
          total.covered += le64(p + kRamBytesAt);
        } else if (h.len >= kRegularItem) {
          const uint64_t bytenr = le64(p + kExtentHeader);
          const uint64_t disk = le64(p + kExtentHeader + 8);
          if (bytenr != 0) {  // 0: a hole
            total.covered += le64(p + kExtentHeader + 24);
            if (seen.insert(bytenr).second) total.disk += disk;
          }
        }
      }
      p += h.len;
    }
    if (last == UINT64_MAX) break;
    next_offset = last + 1;
  }
  return total;
}

// Whether any of the file's data is stored compressed; an unreadable map counts as yes, so the
// file is rewritten rather than left compressed.
bool has_encoded_extents(int fd) {
  constexpr uint32_t kBatch = 256;
  std::vector<uint8_t> area(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(area.data());
  uint64_t start = 0;
  for (;;) {
    std::memset(area.data(), 0, area.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return true;
    if (map->fm_mapped_extents == 0) return false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_ENCODED) return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return false;
      start = e.fe_logical + e.fe_length;
    }
  }
}

uint64_t round_up(uint64_t n, uint64_t unit) {
  return unit == 0 ? n : (n + unit - 1) / unit * unit;
}

}  // namespace

bool can_compress(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == kBtrfsMagic;
}

std::expected<void, OsError> set_compression_at(const Dir& dir, const std::string& name, bool on) {
  // Read access is all the flag and the rewrite need; it also opens a running program or an
  // immutable file, and never truncates or writes anything itself.
  UniqueFd fd(retry_eintr([&] {
    return ::openat(dir.fd(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  if (!on_btrfs(fd.get())) return std::unexpected(os_error(EOPNOTSUPP));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(last_error());
  // Off is a setting of its own: without it a mount's compress option would compress the
  // rewritten data and every later write again.
  const int want =
      on ? (flags | FS_COMPR_FL) & ~FS_NOCOMP_FL : (flags & ~FS_COMPR_FL) | FS_NOCOMP_FL;
  if (want != flags && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &want) != 0)
    return std::unexpected(last_error());
  if (folder) return {};
  // Uncompressing is done when no compressed extent is left; the kernel passes over extents
  // that another program is writing at that moment, so a few passes are tried. The look at the
  // extents waits for the rewrite to be written. Compressing does not wait: the kernel then
  // compresses many files at once, and the measure afterwards writes each one out first.
  for (int pass = 0; pass < (on ? 1 : kUncompressPasses); ++pass) {
    if (!on && !has_encoded_extents(fd.get())) return {};
    btrfs_ioctl_defrag_range_args range{};
    range.start = 0;
    range.len = UINT64_MAX;
    range.flags =
        (on ? BTRFS_DEFRAG_RANGE_COMPRESS : kDefragNoCompress) | BTRFS_DEFRAG_RANGE_START_IO;
    if (::ioctl(fd.get(), BTRFS_IOC_DEFRAG_RANGE, &range) != 0)
      return std::unexpected(last_error());
  }
  if (!on && has_encoded_extents(fd.get())) return std::unexpected(os_error(EBUSY));
  return {};
}

uint64_t allocated_size(const std::string& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0) return 0;
  const uint64_t blocks = static_cast<uint64_t>(ls.st_blocks) * 512;
  if (!S_ISREG(ls.st_mode) || ::geteuid() != 0 || !can_compress(path)) return blocks;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return blocks;
  // Data not yet written back (fresh data, or a rewrite under way) has no extent item yet, or
  // still the old one: it is written out first.
  struct stat now {};
  if (::fdatasync(fd.get()) != 0 || ::fstat(fd.get(), &now) != 0) return blocks;
  const uint64_t counted = static_cast<uint64_t>(now.st_blocks) * 512;
  auto e = extent_bytes(fd.get(), now.st_ino);
  // What the system counts but no extent item covers is taken at the system's figure.
  if (!e || counted > round_up(e->covered, static_cast<uint64_t>(now.st_blksize))) return counted;
  return e->disk;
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
