// Mounted volumes: which exist, of what kind, and their facts. On Linux a "drive" is a mount
// point of /proc/self/mountinfo; its letter form is the mount point ("/", "/home") and its
// root form adds a trailing separator ("/", "/home/"). A Windows build puts drive letters and
// shares behind the same calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::os {

// One line of the mount table, with the octal escapes (\040 \011 \012 \134) decoded.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         // the mounted part of the source file system ("/" unless a bind mount)
  std::string mount_point;  // where it is mounted
  std::string mount_options;
  std::string fstype;
  std::string source;
  std::string super_options;
  uint64_t id = 0;  // the mount's id, as statx gives it (STATX_MNT_ID)
};

// Parses mount-table text (the format of /proc/self/mountinfo); malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Reads the mount table of this process (empty when it cannot be read).
std::vector<MountEntry> read_mounts();

// Drive kinds as the page knows them: "network", "cdrom", "ram", "removable", "fixed" or
// "unknown".
bool is_network_fstype(std::string_view fstype);
// Whether a mount belongs in the drive list: "/", disks, network and NTFS mounts; not pseudo
// file systems, RAM disks, system folders or bind mounts.
bool is_listed_mount(const MountEntry& m);
// The kind of a mount. `removable` tells whether the backing disk is removable or on USB.
std::string mount_kind(const MountEntry& m, bool removable);
// The file-system name to report: "NTFS" for the NTFS drivers (and FUSE mounts whose source
// holds an NTFS boot sector), else the mount table's type. `ntfs_source` says whether the
// source's boot sector was found to be NTFS.
std::string reported_fs(const MountEntry& m, bool ntfs_source);

// The mount whose mount point is the longest that equals `path` or is a prefix of it ending at
// a component boundary. `path` must be absolute and lexically normal.
std::optional<MountEntry> mount_of(const std::vector<MountEntry>& mounts, std::string_view path);
std::optional<MountEntry> mount_of(std::string_view path);

// The letter form ("/", "/home") of the drive that holds the path, or "" for a relative path.
// The path is made lexically normal first; links are not resolved.
std::string drive_root_of(std::string_view path);
// True when the path lies on a network file system (nfs, cifs, sshfs, ...).
bool is_network_path(std::string_view path);

struct DriveEntry {
  std::string root;    // root form: the mount point with a trailing "/"
  std::string letter;  // letter form: the mount point
  std::string kind;
};
// The drive list, in byte order of the mount points; the volumes themselves are not touched.
std::vector<DriveEntry> list_drive_roots();
std::vector<DriveEntry> drive_roots_of(const std::vector<MountEntry>& mounts);

// The drive kind of a root or letter form; "unknown" unless it is a mount point.
std::string drive_kind_of(std::string_view root);

// What the volume's own calls deliver. This call may block for as long as the volume does
// (a dead network mount), so callers that answer the page go through a time limit.
struct VolumeFacts {
  bool ready = false;  // label and file system could be read
  std::string label;
  std::string fs;
  uint64_t total = 0;    // bytes
  uint64_t free = 0;     // bytes available to this user
  uint64_t used = 0;     // bytes in use, reserved blocks counted as free
  uint32_t cluster = 0;  // allocation unit in bytes
};
// Facts of the mount at `mount_point` (letter form).
VolumeFacts volume_facts(const std::string& mount_point);

// What the storage under a path is, as far as the system can tell: a seek penalty (hdd), none
// (ssd), or unknown.
enum class MediaKind : uint8_t { Unknown, Ssd, Hdd };
inline constexpr std::string_view kMediaKindNames[] = {"unknown", "ssd", "hdd"};
inline std::string_view media_kind_name(MediaKind k) {
  return kMediaKindNames[static_cast<size_t>(k)];
}

// The media kind of the device that holds the path.
MediaKind media_kind(const std::string& path);
// The same for a block device number, with the sysfs tree found under `sysfs_root`.
MediaKind media_kind_of_device(uint32_t major, uint32_t minor,
                               const std::string& sysfs_root = "/sys");
// The same for a block device's sysfs folder: a partition answers for its disk, a
// device-mapper or RAID volume for its first member; loop and network block devices are
// unknown, and so are virtual disks, whose rotational flag is the driver's default.
MediaKind media_kind_of_block(std::string sysfs_dir);

// Free bytes for this user on the file system of an existing path, links followed.
std::optional<uint64_t> free_bytes(const std::string& path);
// Whether two existing paths lie on one volume: the same mount source and file-system type,
// so two mounts of one file system (btrfs subvolumes) count as one.
bool same_volume(const std::string& a, const std::string& b);

}  // namespace kv::os
