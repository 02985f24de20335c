/*
 * Describes mounted file systems: which ones to show as drives, of what kind, with how much space,
 * and on what medium. The kernel's mount table is parsed into MountEntry records; mount_of finds
 * the one a path lies on, and is_listed_mount, mount_kind and reported_fs classify it. Questions
 * about the hardware go from a device number to its sysfs folder and from there to the whole disk.
 * Nothing is cached: a query that needs the table reads it anew, while functions that take a table
 * or its text work on what they are given.
 */
#include "core/os/volumes.h"

#include "core/os/linux/proc_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::os {
namespace {

// Runs of spaces count as one separator, so no field is empty. The fields are views into the line
// and last only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

bool has_option(std::string_view opts, std::string_view name, std::string* value = nullptr) {
  size_t pos = 0;
  while (pos <= opts.size()) {
    size_t comma = opts.find(',', pos);
    std::string_view item =
        opts.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t eq = item.find('=');
    // Compares the whole name, so looking for "subvol" in "subvolid=256,subvol=/@" passes over the
    // first item and yields "/@". An option without "=" yields an empty value, and `value` is left
    // alone when nothing matches.
    if (item.substr(0, eq) == name) {
      if (value)
        *value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
      return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The slash test keeps "/run/mediaX" from counting as below "/run/media". With `dir` "/" only the
// root itself matches, so mount_of treats that case on its own.
bool under(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool is_ntfs_driver(std::string_view fstype) { return fstype == "ntfs" || fstype == "ntfs3"; }
// These type names do not tell the format on the disk, since several drivers share them;
// reported_fs therefore also wants the result of source_has_ntfs_boot.
bool is_fuse_block(std::string_view fstype) {
  return fstype == "fuseblk" || fstype == "fuse" || fstype == "fuse.ntfs-3g" ||
         fstype == "fuse.ntfs";
}

bool is_disk_fstype(std::string_view fstype) {
  return in(fstype,
            {"ext2",    "ext3",  "ext4",     "xfs",    "btrfs",    "vfat",  "msdos",  "exfat",
             "ntfs",    "ntfs3", "f2fs",     "jfs",    "reiserfs", "zfs",   "hfs",    "hfsplus",
             "iso9660", "udf",   "bcachefs", "nilfs2", "ufs",      "minix", "fuseblk"});
}

// is_listed_mount hides these types except at "/", while mount_kind lets overlay, squashfs and
// aufs through as fixed disks.
bool is_pseudo_fstype(std::string_view fstype) {
  return in(fstype, {"proc",        "sysfs",           "devtmpfs",   "devpts",  "tmpfs",
                     "ramfs",       "squashfs",        "overlay",    "cgroup",  "cgroup2",
                     "securityfs",  "debugfs",         "tracefs",    "pstore",  "bpf",
                     "mqueue",      "hugetlbfs",       "configfs",   "fusectl", "binfmt_misc",
                     "autofs",      "efivarfs",        "rpc_pipefs", "nsfs",    "selinuxfs",
                     "fuse.portal", "fuse.gvfsd-fuse", "devfs",      "aufs",    "ecryptfs",
                     "zram"});
}

// Works on the text alone and resolves no links: "/mnt/a/../b/" becomes "/mnt/b". The trailing
// slash has to go because mount points are compared without one. A relative path gives an empty
// string, which callers take as having no answer.
std::string normal_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return {};
  std::string s = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Returns the first line without its newline, which suits sysfs attributes. An empty file gives an
// empty string; only one that cannot be opened gives none.
std::optional<std::string> read_small(const std::string& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  std::string s;
  std::getline(f, s);
  return s;
}

// The sysfs folder of a block device number, or "" when none.
std::string sysfs_block_dir(uint32_t maj, uint32_t min, const std::string& sysfs_root) {
  // The kernel keeps a link here for each block device, named like "8:1". Resolving it gives the
  // real device folder, in which a partition lies inside its disk.
  std::string link = sysfs_root + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
  auto r = real_path(link);
  return r ? *r : std::string();
}
std::string sysfs_block_dir(dev_t dev) { return sysfs_block_dir(major(dev), minor(dev), "/sys"); }

// A virtio or Xen disk, or a SCSI disk that QEMU or VMware emulates: its rotational flag says
// what the driver assumes, not what the backing store is.
bool is_virtual_disk(const std::string& disk_dir) {
  std::string name = std::filesystem::path(disk_dir).filename().string();
  if (name.starts_with("vd") || name.starts_with("xvd")) return true;
  // Emulated SCSI disks have ordinary disk names, so they are told by their vendor text, compared
  // in lower case. A disk without that attribute counts as real.
  auto vendor = read_small(disk_dir + "/device/vendor");
  if (!vendor) return false;
  std::string v = *vendor;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.starts_with("qemu") || v.starts_with("vmware");
}

// The whole disk behind a partition's sysfs folder.
std::string whole_disk_dir(const std::string& dir) {
  // Only a partition's folder has a "partition" file, and its parent is the disk:
  // ".../block/sda/sda1" gives ".../block/sda". Attributes such as "removable" and
  // "queue/rotational" are found at the disk.
  struct stat st {};
  if (::stat((dir + "/partition").c_str(), &st) == 0)
    return std::filesystem::path(dir).parent_path().string();
  return dir;
}

std::optional<dev_t> device_of_source(const std::string& source) {
  struct stat st {};
  // Sources such as "tmpfs" or "host:/share" are no device paths and give none.
  if (source.empty() || source[0] != '/' || ::stat(source.c_str(), &st) != 0 ||
      !S_ISBLK(st.st_mode))
    return std::nullopt;
  // st_rdev is the device the node stands for; st_dev would be that of the file system holding the
  // node.
  return st.st_rdev;
}

bool source_is_removable(const MountEntry& m) {
  auto dev = device_of_source(m.source);
  if (!dev) return false;
  std::string dir = sysfs_block_dir(*dev);
  if (dir.empty()) return false;
  std::string disk = whole_disk_dir(dir);
  // The removable flag speaks of the medium, and many USB disks report 0 there, so a place on the
  // USB bus is enough.
  if (disk.find("/usb") != std::string::npos) return true;
  auto r = read_small(disk + "/removable");
  return r && *r == "1";
}

bool source_has_ntfs_boot(const std::string& source) {
  if (source.empty() || source[0] != '/') return false;
  // O_NONBLOCK keeps the open from waiting if the path turns out to be something like a FIFO; the
  // type is checked before reading. Without permission to read the device the answer is false, and
  // reported_fs keeps the driver's name.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    char buf[8];
    // An NTFS boot sector carries this padded eight-byte name right after its three-byte jump
    // instruction.
    ok = ::pread(fd, buf, 8, 3) == 8 && std::memcmp(buf, "NTFS    ", 8) == 0;
  }
  ::close(fd);
  return ok;
}

// /dev/disk/by-label writes unsafe bytes as \xHH.
std::string unescape_label(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs four characters in all, so "My\x20Disk" becomes "My Disk" while a cut-off or malformed
    // escape is copied as it stands. Both digits are checked first because stoi would throw on
    // others.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string label_of_source(const std::string& source) {
  // Both sides are resolved to the real device node, so a source given through a link, as with
  // device-mapper names, still matches its label entry. A volume without a label gives an empty
  // string.
  auto want = real_path(source);
  if (!want) return {};
  DIR* d = ::opendir("/dev/disk/by-label");
  if (!d) return {};
  std::string label;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto target = real_path(std::string("/dev/disk/by-label/") + e->d_name);
    if (target && *target == *want) {
      label = unescape_label(e->d_name);
      break;
    }
  }
  ::closedir(d);
  return label;
}

}  // namespace

MediaKind media_kind_of_block(std::string dir) {
  // Each round goes one layer down, at most eight. For an encrypted volume dm-0 on sda2, the first
  // round finds sda2 in "slaves", and the second steps from sda2 to sda and reads its rotational
  // flag.
  for (int depth = 0; depth < 8 && !dir.empty(); ++depth) {
    std::string name = std::filesystem::path(dir).filename().string();
    if (name.starts_with("loop") || name.starts_with("nbd") || name.starts_with("zram") ||
        name.starts_with("ram"))
      return MediaKind::Unknown;
    // Must come before the lookups below, which need the disk's folder and not the partition's.
    dir = whole_disk_dir(dir);
    if (is_virtual_disk(dir)) return MediaKind::Unknown;
    // Device-mapper and software RAID volumes answer for the disks below them.
    std::string slaves = dir + "/slaves";
    // The first entry found answers for the whole volume, even if the disks below are of different
    // kinds. A plain disk has an empty folder here and falls through to its own flag.
    if (DIR* d = ::opendir(slaves.c_str())) {
      std::string first;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
          first = e->d_name;
          break;
        }
      }
      ::closedir(d);
      if (!first.empty()) {
        auto next = real_path(slaves + "/" + first);
        if (!next) return MediaKind::Unknown;
        dir = *next;
        continue;
      }
    }
    auto rot = read_small(dir + "/queue/rotational");
    if (!rot) return MediaKind::Unknown;
    if (*rot == "1") return MediaKind::Hdd;
    if (*rot == "0") return MediaKind::Ssd;
    return MediaKind::Unknown;
  }
  return MediaKind::Unknown;
}

MediaKind media_kind_of_device(uint32_t maj, uint32_t min, const std::string& sysfs_root) {
  // The root matters only for finding the link; the resolved folder is used from there on.
  std::string dir = sysfs_block_dir(maj, min, sysfs_root);
  return dir.empty() ? MediaKind::Unknown : media_kind_of_block(dir);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Splitting comes before decoding: a space inside a path is written as \040 in the table, and
    // decoding first would tear that path into two fields.
    auto f = split_spaces(line);
    // id parent maj:min root mount-point options [optional...] - fstype source super-options
    if (f.size() < 7) continue;
    // The number of optional fields varies, so the lone dash has to be searched for. In "36 25 8:1
    // / /data rw shared:1 - ext4 /dev/sda1 rw" it is field 7, which puts the type at 8, the source
    // at 9 and the super options at 10.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;  // needs at least fstype and source after the dash
    MountEntry m;
    std::string_view mm = f[2];
    size_t colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    // The number parsers throw on text that is no number; such a line is skipped and the rest of
    // the table still counts.
    try {
      m.id = std::stoull(std::string(f[0]));
      m.major = static_cast<uint32_t>(std::stoul(std::string(mm.substr(0, colon))));
      m.minor = static_cast<uint32_t>(std::stoul(std::string(mm.substr(colon + 1))));
    } catch (...) {
      continue;
    }
    m.root = decode_octal_escapes(f[3]);
    m.mount_point = decode_octal_escapes(f[4]);
    m.mount_options = std::string(f[5]);
    m.fstype = decode_octal_escapes(f[dash + 1]);
    m.source = decode_octal_escapes(f[dash + 2]);
    if (dash + 3 < f.size()) m.super_options = decode_octal_escapes(f[dash + 3]);
    if (m.mount_point.empty() || m.mount_point[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> read_mounts() {
  std::ifstream f("/proc/self/mountinfo");
  // An unreadable table looks like an empty one. drive_root_of then answers "/", and
  // drive_roots_of supplies a bare root.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_mountinfo(ss.str());
}

bool is_network_fstype(std::string_view fstype) {
  return in(fstype, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "ceph",
                     "glusterfs", "fuse.glusterfs"});
}

bool is_listed_mount(const MountEntry& m) {
  if (m.mount_point == "/") return true;
  // udisks mounts removable media under /run/media/<user> on many desktops; the rest of /run
  // is the system's own.
  bool run_media = under(m.mount_point, "/run/media") && m.mount_point != "/run/media";
  for (std::string_view sys : {"/proc", "/sys", "/dev", "/run", "/snap", "/boot"})
    if (under(m.mount_point, sys) && !run_media) return false;
  // A root other than "/" means that only part of a file system is mounted here, as with a bind
  // mount. A btrfs subvolume looks the same but names that root in its options: "/@home" with
  // "subvol=/@home" is listed, while a bind of "/@home/docs" is not.
  if (m.root != "/") {
    std::string subvol;
    bool btrfs_subvol =
        m.fstype == "btrfs" && has_option(m.super_options, "subvol", &subvol) && subvol == m.root;
    if (!btrfs_subvol) return false;
  }
  if (is_network_fstype(m.fstype)) return true;
  if (is_ntfs_driver(m.fstype) || is_fuse_block(m.fstype)) return true;
  if (is_pseudo_fstype(m.fstype)) return false;
  // A type in none of the lists still counts when a device node backs it.
  return is_disk_fstype(m.fstype) || m.source.starts_with("/dev/");
}

std::string mount_kind(const MountEntry& m, bool removable) {
  if (is_network_fstype(m.fstype)) return "network";
  if (m.fstype == "iso9660" || m.fstype == "udf" || m.source.starts_with("/dev/sr")) return "cdrom";
  // Must precede the test for virtual types, whose list holds both names and would make them
  // "unknown".
  if (m.fstype == "tmpfs" || m.fstype == "ramfs") return "ram";
  // Kernel and virtual file systems are no disk of any kind (overlay and squashfs roots of
  // containers and live systems still count as the fixed disk they stand for).
  if (is_pseudo_fstype(m.fstype) && m.fstype != "overlay" && m.fstype != "squashfs" &&
      m.fstype != "aufs")
    return "unknown";
  if (removable) return "removable";
  return "fixed";
}

std::string reported_fs(const MountEntry& m, bool ntfs_source) {
  if (is_ntfs_driver(m.fstype)) return "NTFS";
  // A FUSE mount whose boot sector was not recognised keeps its driver's name, such as "fuseblk".
  if (is_fuse_block(m.fstype) && ntfs_source) return "NTFS";
  return m.fstype;
}

// Picks the deepest mount holding the path. All matches are leading parts of the same path, so the
// longest is the innermost: for "/home/a", "/home" beats "/". The path has to be absolute and
// normalised, since it is compared as text.
std::optional<MountEntry> mount_of(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    if (!(m.mount_point == "/" ? !path.empty() && path[0] == '/' : under(path, m.mount_point)))
      continue;
    // The later of two mounts on one point is the one in force.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<MountEntry> mount_of(std::string_view path) {
  std::string p = normal_path(path);
  if (p.empty()) return std::nullopt;
  return mount_of(read_mounts(), p);
}

std::string drive_root_of(std::string_view path) {
  std::string p = normal_path(path);
  if (p.empty()) return {};
  auto m = mount_of(read_mounts(), p);
  // A relative path has already returned empty; an absolute one with no match falls back to the
  // root.
  return m ? m->mount_point : std::string("/");
}

bool is_network_path(std::string_view path) {
  auto m = mount_of(path);
  return m && is_network_fstype(m->fstype);
}

std::vector<DriveEntry> drive_roots_of(const std::vector<MountEntry>& mounts) {
  // Points into `mounts` or at the static entry below, so the results are copied out before
  // returning.
  std::vector<const MountEntry*> chosen;
  for (const auto& m : mounts) {
    if (!is_listed_mount(m)) continue;
    auto same = std::find_if(chosen.begin(), chosen.end(),
                             [&](auto* c) { return c->mount_point == m.mount_point; });
    if (same != chosen.end())
      *same = &m;  // over-mounted: the later one is visible
    else
      chosen.push_back(&m);
  }
  // Callers can count on a root drive even when the table is empty or lacks one. The entry is
  // static because its address outlives this block.
  if (std::none_of(chosen.begin(), chosen.end(), [](auto* c) { return c->mount_point == "/"; })) {
    static const MountEntry bare_root{0, 0, "/", "/", "", "", "", ""};
    chosen.push_back(&bare_root);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](auto* a, auto* b) { return a->mount_point < b->mount_point; });
  std::vector<DriveEntry> out;
  for (auto* m : chosen) {
    // The drive's root ends in a slash, as in "/mnt/usb/", while its mount point has none. "/"
    // must not be doubled.
    std::string root = m->mount_point == "/" ? "/" : m->mount_point + "/";
    out.push_back({root, m->mount_point, mount_kind(*m, source_is_removable(*m))});
  }
  return out;
}

std::vector<DriveEntry> list_drive_roots() { return drive_roots_of(read_mounts()); }

std::string drive_kind_of(std::string_view root) {
  std::string p = normal_path(root);
  if (p.empty()) return "unknown";
  auto mounts = read_mounts();
  auto m = mount_of(mounts, p);
  // Only a mount point itself has a kind: "/home/a" on a "/home" mount is found through it but
  // answers "unknown".
  if (!m || m->mount_point != p) return "unknown";
  return mount_kind(*m, source_is_removable(*m));
}

VolumeFacts volume_facts(const std::string& mount_point) {
  VolumeFacts v;
  auto mounts = read_mounts();
  auto m = mount_of(mounts, mount_point);
  // Until both the mount and its figures are found, the result is returned with its defaults and
  // `ready` is not set here.
  if (!m) return v;
  struct statvfs s {};
  if (::statvfs(mount_point.c_str(), &s) != 0) return v;
  v.ready = true;
  // The device is opened only for FUSE types; for others the type name already decides.
  v.fs = reported_fs(*m, is_fuse_block(m->fstype) && source_has_ntfs_boot(m->source));
  v.label = label_of_source(m->source);
  // Block counts are in fragments; the block size stands in when a file system reports no fragment
  // size.
  uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  v.total = static_cast<uint64_t>(s.f_blocks) * unit;
  // Free space is what ordinary users may take, while used space is counted from all free blocks.
  // With 1000 blocks, 200 free and 150 available, used is 800 and free is 150; the 50 reserved
  // ones appear in neither. The min keeps the unsigned subtraction from wrapping.
  v.free = static_cast<uint64_t>(s.f_bavail) * unit;
  v.used = static_cast<uint64_t>(s.f_blocks - std::min(s.f_bfree, s.f_blocks)) * unit;
  v.cluster = static_cast<uint32_t>(unit);
  return v;
}

MediaKind media_kind(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return MediaKind::Unknown;
  dev_t dev = st.st_dev;
  if (major(dev) == 0) {
    // btrfs and overlay report an anonymous device: ask the mount's source instead.
    auto m = mount_of(path);
    if (!m || is_network_fstype(m->fstype) || m->fstype == "tmpfs" || m->fstype == "ramfs")
      return MediaKind::Unknown;
    // Only a source that is a block device leads further, so an overlay, whose source is no
    // device, ends as Unknown.
    auto src = device_of_source(m->source);
    if (!src) return MediaKind::Unknown;
    dev = *src;
  }
  return media_kind_of_device(major(dev), minor(dev));
}

std::optional<uint64_t> free_bytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  // Widened before multiplying, so that large volumes do not overflow where these fields are 32
  // bits wide.
  return uint64_t{v.f_bavail} * uint64_t{v.f_frsize};
}

bool same_volume(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // A path that cannot be examined counts as being on another volume.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev) return true;
  auto mounts = read_mounts();
  const MountEntry* ma = nullptr;
  const MountEntry* mb = nullptr;
  for (const auto& m : mounts) {
    if (makedev(m.major, m.minor) == sa.st_dev) ma = &m;
    if (makedev(m.major, m.minor) == sb.st_dev) mb = &m;
  }
  // btrfs gives each subvolume its own device number; the pool is the mount source.
  if (!ma || !mb) return false;
  // Equal source and type mean one pool. "none" names no source, and separate tmpfs mounts often
  // share a source name, so neither proves anything.
  return ma->source == mb->source && ma->fstype == mb->fstype && ma->source != "none" &&
         ma->fstype != "tmpfs";
}

}  // namespace kv::os
