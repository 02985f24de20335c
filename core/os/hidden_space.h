// Facts of a volume that no folder listing shows: files that were deleted but are still held
// open, and the file system's own metadata where the file system tells it. A Windows build
// answers none where it has no counterpart (its metadata comes from the master file table).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv::os {

struct DeletedOpen {
  uint64_t bytes = 0;  // allocated bytes of the distinct files
  uint64_t files = 0;
  // Only the processes this user may inspect were seen (not root on Linux).
  bool partial = false;
};
// Files on the volume mounted at `mount_point` that no name reaches any more but that a
// process still holds open, each file counted once.
DeletedOpen deleted_open_files(const std::string& mount_point);

// Bytes the file system uses for its own metadata on the volume mounted at `mount_point`;
// none where it does not tell (Linux: btrfs reports its metadata and system block groups).
std::optional<uint64_t> fs_metadata_bytes(const std::string& mount_point);

// Blocks the file system holds back for itself, which no user can fill, root included (ext4's
// reserve pool); none where the file system keeps no such pool. They count among the blocks
// that are neither free nor used, beside the blocks reserved for the administrator.
std::optional<uint64_t> fs_reserve_bytes(const std::string& mount_point);

// The allocated bytes of the folder at `path` itself, not of what it holds (the blocks of its
// listing); none when it is gone or no longer a folder. Links are not followed.
std::optional<uint64_t> folder_own_bytes(const std::string& path);

}  // namespace kv::os
