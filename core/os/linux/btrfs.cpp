#include "core/os/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace kv::os {

namespace {

constexpr long kBtrfsMagic = 0x9123683E;
// The bytes of a file extent item before its disk address: generation, ram_bytes,
// compression, encryption, other_encoding and type.
constexpr size_t kExtentHeader = 21;
constexpr size_t kTypeAt = 20;
constexpr size_t kRewriteChunk = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The stored bytes of the file's data extents, from the subvolume's own tree; none when the
// search is refused (it needs CAP_SYS_ADMIN).
std::optional<uint64_t> extent_disk_bytes(int fd, uint64_t ino) {
  std::vector<uint64_t> area((sizeof(btrfs_ioctl_search_args_v2) + 65536) / 8 + 1);
  auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(area.data());
  uint64_t next_offset = 0;
  uint64_t total = 0;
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
          total += h.len - kExtentHeader;
        } else if (h.len >= kExtentHeader + 16) {
          const uint64_t bytenr = le64(p + kExtentHeader);
          const uint64_t disk = le64(p + kExtentHeader + 8);
          if (bytenr != 0 && seen.insert(bytenr).second) total += disk;  // 0: a hole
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

// Writes every byte back where it was, so that copy-on-write stores it afresh with the
// file's current setting; the times are put back after.
std::expected<void, OsError> rewrite_in_place(int fd, const struct stat& st) {
  std::vector<char> buf(kRewriteChunk);
  for (uint64_t off = 0; off < static_cast<uint64_t>(st.st_size);) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      const ssize_t m = ::pwrite(fd, buf.data() + w, static_cast<size_t>(n - w),
                                 static_cast<off_t>(off + static_cast<uint64_t>(w)));
      if (m < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      w += m;
    }
    off += static_cast<uint64_t>(n);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return std::unexpected(last_error());
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

bool can_compress(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == kBtrfsMagic;
}

std::expected<void, OsError> set_compression(const std::string& path, bool on) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0) return std::unexpected(last_error());
  const bool dir = S_ISDIR(ls.st_mode);
  if (!dir && !S_ISREG(ls.st_mode)) return std::unexpected(os_error(EINVAL));
  Fd fd(::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC |
                                 O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (st.st_ino != ls.st_ino || st.st_dev != ls.st_dev) return std::unexpected(os_error(ESTALE));
  if (!can_compress(path)) return std::unexpected(os_error(EOPNOTSUPP));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(last_error());
  const int want = on ? (flags | FS_COMPR_FL) & ~FS_NOCOMP_FL : flags & ~FS_COMPR_FL;
  if (want != flags && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &want) != 0)
    return std::unexpected(last_error());
  if (dir) return {};
  if (!on)
    return has_encoded_extents(fd.get()) ? rewrite_in_place(fd.get(), st)
                                         : std::expected<void, OsError>{};
  btrfs_ioctl_defrag_range_args range{};
  range.start = 0;
  range.len = UINT64_MAX;
  range.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
  if (::ioctl(fd.get(), BTRFS_IOC_DEFRAG_RANGE, &range) != 0) return std::unexpected(last_error());
  // The new extents exist only once their writing has finished.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

uint64_t allocated_size(const std::string& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0) return 0;
  const uint64_t blocks = static_cast<uint64_t>(ls.st_blocks) * 512;
  if (!S_ISREG(ls.st_mode) || ::geteuid() != 0 || !can_compress(path)) return blocks;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return blocks;
  auto disk = extent_disk_bytes(fd.get(), ls.st_ino);
  return disk ? *disk : blocks;
}

}  // namespace kv::os
