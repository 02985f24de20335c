// Raw reading of a local NTFS volume: which device or image holds a mounted path, positioned
// reads that bypass the system cache, and the volume data the file system would report. On
// Linux the source is the mount's device or the image file of an ntfs-3g mount; a Windows build
// opens "\\.\X:" and asks the file system for the same record.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/os/error.h"
#include "core/os/fd.h"
#include "core/os/volumes.h"

namespace kv::os {

// Why a path has no raw NTFS source to read.
enum class NtfsSourceFault : uint8_t {
  NotMounted,     // no mount holds the path
  Network,        // a network file system
  NotNtfsDriver,  // a mount of a driver that is not an NTFS one
  Untrusted,      // a FUSE mount made by another user, or a source that is no absolute path
};

struct NtfsSource {
  std::string device;       // the block device or image file
  std::string mount_point;  // the drive in letter form
  // Where the mount point lies inside the volume: "/" unless only a folder of it is mounted.
  std::string volume_root;
};
// The mount whose table entry holds the path. FUSE mounts name any file or device their maker
// chose, so one is trusted only when root made it.
std::expected<NtfsSource, NtfsSourceFault> ntfs_source_in(const std::vector<MountEntry>& mounts,
                                                          const std::string& path);
std::expected<NtfsSource, NtfsSourceFault> ntfs_source_of(const std::string& path);

// Whether a mount's driver may hold an NTFS volume (its source is checked when it is opened).
bool is_ntfs_capable_mount(const MountEntry& m);

// Writes the mount's pending changes to its source, so that a raw read sees them.
void flush_mount(const std::string& mount_point);

// A zero-filled buffer whose start is aligned to 4,096 bytes, as uncached reads need.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t bytes) { reserve(bytes); }
  void reserve(size_t bytes);
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> raw_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An open volume source. Move-only; the descriptor is closed when it is dropped.
class RawVolume {
 public:
  RawVolume() = default;

  // `uncached` asks for direct reads, falling back to cached ones where the source refuses them.
  static std::expected<RawVolume, OsError> open(const std::string& device, bool uncached);

  // The `length` bytes at `offset`, read in aligned whole units through `buffer`; the answer
  // points into the buffer. A volume that ends first gives the unexpected-end-of-file error.
  std::expected<std::span<uint8_t>, OsError> read(uint64_t offset, size_t length,
                                                  AlignedBuffer& buffer);
  // The same into a fresh copy.
  std::expected<std::vector<uint8_t>, OsError> read_copy(uint64_t offset, size_t length);

  uint64_t alignment() const { return align_; }

 private:
  UniqueFd fd_;
  uint64_t align_ = 512;
};

// The error of a read that met the end of the volume.
OsError unexpected_end_of_file();

// The volume data an NTFS driver answers for its volume, built from the boot sector and record
// 0 of the file table. Values are as written on disk; the caller checks their ranges.
struct NtfsVolumeData {
  uint64_t serial = 0;
  uint64_t sectors = 0;
  uint64_t total_clusters = 0;
  uint64_t bytes_per_sector = 0;
  uint64_t bytes_per_cluster = 0;
  uint64_t bytes_per_record = 0;
  uint64_t mft_valid_length = 0;  // 0 when record 0 could not be read
  uint64_t mft_start_lcn = 0;
};
enum class VolumeDataFault : uint8_t { NotNtfs, Read };
struct VolumeDataError {
  VolumeDataFault fault = VolumeDataFault::NotNtfs;
  OsError os;
};
std::expected<NtfsVolumeData, VolumeDataError> ntfs_volume_data(RawVolume& volume);

// Whether the geometry is one an NTFS volume can have: sector 512 to 4,096 bytes, a cluster of at
// most 2 MiB, a record of 512 bytes to 64 KiB, all powers of two, the table inside the volume.
bool plausible_geometry(const NtfsVolumeData& d);

// The size in bytes of the file table of the NTFS volume holding the path, or none (not NTFS,
// cannot be opened).
std::optional<uint64_t> mft_size_of_drive(const std::string& path);

}  // namespace kv::os
