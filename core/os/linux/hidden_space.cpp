#include "core/os/hidden_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::os {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr long kBtrfsMagic = 0x9123683E;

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

DeletedOpen deleted_open_on(const std::string& proc_root, uint64_t device) {
  DeletedOpen out;
  out.partial = ::geteuid() != 0;
  DirPtr procs(::opendir(proc_root.c_str()));
  if (!procs) return out;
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
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
      if (!std::string_view(target, static_cast<size_t>(n)).ends_with(kDeletedSuffix)) continue;
      // The descriptor's link reaches the open file itself, unlinked or not.
      struct stat st {};
      if (::stat(link.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || static_cast<uint64_t>(st.st_dev) != device)
        continue;
      if (!seen.insert(static_cast<uint64_t>(st.st_ino)).second) continue;
      out.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      ++out.files;
    }
  }
  return out;
}

}  // namespace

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
    std::vector<uint8_t> buf(sizeof(btrfs_ioctl_space_args) +
                             slots * sizeof(btrfs_ioctl_space_info));
    auto* args = reinterpret_cast<btrfs_ioctl_space_args*>(buf.data());
    args->space_slots = slots;
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, args) == 0) {
      uint64_t sum = 0;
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
