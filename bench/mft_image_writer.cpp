// Writes the generated tree shape (bench/gen_tree.h) into an unmounted NTFS image through
// libntfs-3g, much faster than through a mount. File contents are left as holes: the sizes are
// real, the clusters are not, so the image stays small on disk.
//
//   kv_bench_mft_image IMAGE NODES
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "gen_tree.h"

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE NODES\n", argv[0]);
    return 2;
  }
  ntfs_volume* vol = ntfs_mount(argv[1], static_cast<ntfs_mount_flags>(0));
  if (!vol) {
    std::perror("ntfs_mount");
    return 1;
  }
  kvbench::TreeShape shape;
  shape.nodes = std::strtoull(argv[2], nullptr, 10);
  shape.wide_children = shape.nodes / 10;
  // Each folder's entries come together, so its inode is opened once for all of them.
  std::unordered_map<std::string, MFT_REF> folders{{"", FILE_root}};
  std::string open_path;
  ntfs_inode* dir = ntfs_inode_open(vol, FILE_root);
  size_t done = 0, failed = 0;
  kvbench::generate_tree_shape(shape, [&](const kvbench::GenEntry& e) {
    const size_t slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (parent != open_path) {
      auto it = folders.find(parent);
      if (it == folders.end()) {
        ++failed;
        return;
      }
      if (dir) ntfs_inode_close(dir);
      dir = ntfs_inode_open(vol, it->second);
      open_path = parent;
    }
    if (!dir) {
      ++failed;
      return;
    }
    ntfschar* u = nullptr;
    const int units = ntfs_mbstoucs(name.c_str(), &u);
    ntfs_inode* ni = units > 0 ? ntfs_create(dir, const_cpu_to_le32(0), u, static_cast<u8>(units),
                                             e.is_dir ? S_IFDIR : S_IFREG)
                               : nullptr;
    std::free(u);
    if (!ni) {
      ++failed;
      return;
    }
    if (e.is_dir) {
      folders.emplace(e.path, ni->mft_no);
    } else {
      if (e.size) {
        ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        if (na) {
          if (ntfs_attr_truncate(na, static_cast<s64>(e.size))) ++failed;
          ntfs_attr_close(na);
        }
      }
    }
    ntfs_inode_close(ni);
    if (++done % 100000 == 0) std::fprintf(stderr, "%zu entries\n", done);
  });
  if (dir) ntfs_inode_close(dir);
  const int rc = ntfs_umount(vol, FALSE);
  std::printf("{\"entries\":%zu,\"failed\":%zu}\n", done, failed);
  return rc == 0 && failed == 0 ? 0 : 1;
}
