/*
 * Measures space that a walk over file names does not show: the ext4 reserve, a folder's own
 * blocks, files deleted but still open, and btrfs metadata. Each public function takes a path and
 * works alone. Those returning an optional give nullopt when the figure cannot be had, which is
 * different from a true 0. deleted_open_files instead returns what it could count and marks it
 * partial unless the process runs as root.
 */
#include "core/os/hidden_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/os/fs.h"

namespace kv::os {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr long kBtrfsMagic = 0x9123683E;
constexpr long kExtMagic = 0xEF53;  // ext2, ext3 and ext4 alike
// Fields of the ext4 superblock, which starts 1,024 bytes into the device.
constexpr off_t kSuperblockAt = 1024;
constexpr size_t kSuperblockBytes = 1024;
constexpr size_t kLogBlockSizeAt = 0x18;
constexpr size_t kLogClusterSizeAt = 0x1C;
constexpr size_t kMagicAt = 0x38;
constexpr size_t kRoCompatAt = 0x64;
constexpr uint32_t kRoCompatBigalloc = 0x0200;

// Picks out the process folders of /proc and the descriptor links in their fd folders, whose names
// are plain numbers. An empty string is refused.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Sums the blocks of regular files on device that have no name left but are still held open.
// Processes may come and go during the walk, so whatever cannot be opened or read is skipped
// rather than failing the count.
DeletedOpen deleted_open_on(const std::string& proc_root, uint64_t device) {
  DeletedOpen out;
  // Without root the fd folders of other users' processes cannot normally be opened, so the total
  // is a lower bound.
  out.partial = ::geteuid() != 0;
  DirPtr procs(::opendir(proc_root.c_str()));
  if (!procs) return out;
  // Inode numbers alone are enough as a key, since only files of one device get this far.
  std::set<uint64_t> seen;
  while (dirent* p = ::readdir(procs.get())) {
    if (!all_digits(p->d_name)) continue;
    const std::string fd_dir = proc_root + "/" + p->d_name + "/fd";
    DirPtr fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // gone meanwhile, or another user's process
    while (dirent* f = ::readdir(fds.get())) {
      if (!all_digits(f->d_name)) continue;
      const std::string link = fd_dir + "/" + f->d_name;
      char target[4096];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      // readlink cuts a long target without notice, so a full buffer may have lost its ending and
      // is passed over.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
      // A cheap filter that saves a stat for most descriptors. A living file may have a name with
      // this ending, so the link count below decides.
      if (!std::string_view(target, static_cast<size_t>(n)).ends_with(kDeletedSuffix)) continue;
      // The descriptor's link reaches the open file itself, unlinked or not.
      struct stat st {};
      if (::stat(link.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || static_cast<uint64_t>(st.st_dev) != device)
        continue;
      // One file can be open through many descriptors and processes; its blocks are counted at the
      // first sight only.
      if (!seen.insert(static_cast<uint64_t>(st.st_ino)).second) continue;
      out.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      ++out.files;
    }
  }
  return out;
}

// Reads at most 63 bytes in one call, enough for the single number its caller wants. An empty file
// counts as no answer.
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

uint32_t le32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Clusters are blocks unless the file system was made with bigalloc, which only its superblock
// tells; an unreadable device counts as plain blocks.
uint64_t cluster_bytes(const std::string& device, uint64_t block) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return block;
  uint8_t sb[kSuperblockBytes];
  const ssize_t n = ::pread(fd, sb, sizeof sb, kSuperblockAt);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof sb)) return block;
  // The magic number is stored low byte first, so the bytes 0x53 and 0xEF make 0xEF53. Without it
  // the other offsets would be read from something that is no ext superblock.
  if ((uint32_t{sb[kMagicAt]} | uint32_t{sb[kMagicAt + 1]} << 8) != kExtMagic) return block;
  if (!(le32_at(sb + kRoCompatAt) & kRoCompatBigalloc)) return block;
  const uint32_t log_block = le32_at(sb + kLogBlockSizeAt);
  const uint32_t log_cluster = le32_at(sb + kLogClusterSizeAt);
  // Rules out values that would make the shift below negative or absurdly large.
  if (log_cluster < log_block || log_cluster > 20) return block;
  // Both fields are exponents over the same base, so their difference is the ratio. With 4096-byte
  // blocks, log_block 2 and log_cluster 6 give 4096 << 4, or 65536 bytes.
  return block << (log_cluster - log_block);
}

}  // namespace

// The kernel publishes the reserve as a count of clusters, which is why the cluster size is needed
// to turn it into bytes. An ext file system without that sysfs file gives nullopt.
std::optional<uint64_t> fs_reserve_bytes(const std::string& mount_point) {
  struct statfs sf {};
  if (::statfs(mount_point.c_str(), &sf) != 0 || static_cast<long>(sf.f_type) != kExtMagic)
    return std::nullopt;
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return std::nullopt;
  // The kernel names the file system's sysfs folder after its block device.
  const std::string dev_link =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char target[4096];
  const ssize_t len = ::readlink(dev_link.c_str(), target, sizeof target - 1);
  if (len <= 0) return std::nullopt;
  const std::string_view link(target, static_cast<size_t>(len));
  // The link ends in the device's name: a target ending in "/block/sda/sda1" gives "sda1". With no
  // slash, rfind's npos plus 1 wraps to 0 and the whole text is taken.
  const std::string name(link.substr(link.rfind('/') + 1));
  const std::optional<std::string> text = read_small("/sys/fs/ext4/" + name + "/reserved_clusters");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long clusters = std::strtoull(text->c_str(), &end, 10);
  // No digit was read, which must not pass for a reserve of 0. The newline after the number merely
  // ends the parse.
  if (end == text->c_str()) return std::nullopt;
  const uint64_t block = sf.f_frsize ? static_cast<uint64_t>(sf.f_frsize) : 4096;
  return static_cast<uint64_t>(clusters) * cluster_bytes("/dev/" + name, block);
}

// Gives the blocks that hold the folder's own entry list, not those of the files in it. A link to
// a folder is not followed and yields nullopt.
std::optional<uint64_t> folder_own_bytes(const std::string& path) {
  struct statx sx {};
  int r = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_BLOCKS, &sx);
  // errno is meaningful only after a failed call, hence the test of r first.
  if (r != 0 && errno == ENAMETOOLONG) {
    // Past the length limit the folder is reached through its parent.
    const size_t slash = path.rfind('/');
    // With no slash, or only the leading one, the last component itself is too long, and going
    // through a parent would not help.
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    auto parent = open_dir(path.substr(0, slash));
    if (!parent) return std::nullopt;
    r = ::statx(parent->fd(), path.c_str() + slash + 1, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_BLOCKS, &sx);
  }
  // A file system may leave out fields it was asked for; stx_mask tells whether the block count
  // was really filled in.
  if (r != 0 || !S_ISDIR(sx.stx_mode) || !(sx.stx_mask & STATX_BLOCKS)) return std::nullopt;
  return uint64_t{sx.stx_blocks} * 512;
}

DeletedOpen deleted_open_files(const std::string& mount_point) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return DeletedOpen{0, 0, ::geteuid() != 0};
  return deleted_open_on("/proc", static_cast<uint64_t>(st.st_dev));
}

std::optional<uint64_t> fs_metadata_bytes(const std::string& mount_point) {
  struct statfs sf {};
  if (::statfs(mount_point.c_str(), &sf) != 0 || static_cast<long>(sf.f_type) != kBtrfsMagic)
    return std::nullopt;
  const int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // The first call counts the block-group kinds, the second fills them in.
  btrfs_ioctl_space_args probe{};
  std::optional<uint64_t> out;
  if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, &probe) == 0 && probe.total_spaces > 0 &&
      probe.total_spaces < 1024) {
    const size_t slots = probe.total_spaces;
    // The argument struct ends in a flexible array, so its entries need room behind it in the same
    // allocation.
    std::vector<uint8_t> buf(sizeof(btrfs_ioctl_space_args) +
                             slots * sizeof(btrfs_ioctl_space_info));
    auto* args = reinterpret_cast<btrfs_ioctl_space_args*>(buf.data());
    args->space_slots = slots;
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, args) == 0) {
      uint64_t sum = 0;
      // The second call sets total_spaces anew; the cap keeps the loop within the slots allocated
      // after the first.
      const size_t got = std::min<uint64_t>(args->total_spaces, slots);
      for (size_t i = 0; i < got; ++i) {
        const btrfs_ioctl_space_info& s = args->spaces[i];
        // Mixed groups hold file data too, which the scan counts already.
        if ((s.flags & BTRFS_BLOCK_GROUP_DATA) != 0) continue;
        if ((s.flags & (BTRFS_BLOCK_GROUP_METADATA | BTRFS_BLOCK_GROUP_SYSTEM)) != 0)
          sum += s.used_bytes;
      }
      out = sum;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace kv::os
