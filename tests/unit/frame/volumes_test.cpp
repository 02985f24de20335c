/*
 * Checks how mounts are read, listed and matched to paths, and how a disk is told to be rotating
 * or solid-state. Most mount tests parse the same sample table and pass the entries on to the
 * drive list, the kind and file system names, or the path lookup, so they do not depend on the
 * machine. The media tests build a small sysfs tree in a temporary folder and hand its root to the
 * code. Only the drive root test and the last media test ask the running system, and they expect
 * /proc to be mounted.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/os/volumes.h"

namespace kv::os {
namespace {

// A mount table as a desktop with a few odd mounts would show it.
constexpr const char* kSample =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:22 / /sys rw - sysfs sysfs rw\n"
    "25 22 0:5 / /dev rw - devtmpfs udev rw\n"
    "26 22 0:25 / /run rw - tmpfs tmpfs rw\n"
    "27 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
    "28 22 8:3 / /home rw shared:5 master:2 - ext4 /dev/sda3 rw\n"
    "29 22 8:3 /ann/shared /srv/shared rw - ext4 /dev/sda3 rw\n"
    "30 22 0:40 / /mnt/nas rw - nfs4 srv:/export rw,vers=4.2\n"
    "31 22 0:41 / /media/ann/My\\040Disk rw - vfat /dev/sdb1 rw\n"
    "32 22 0:42 / /mnt/win rw - fuseblk /dev/sdc1 rw,user_id=0\n"
    "33 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
    "34 22 0:43 / /tmp rw - tmpfs tmpfs rw\n"
    "35 22 0:44 /@data /data rw - btrfs /dev/sdd1 rw,subvol=/@data\n"
    "36 22 0:44 /@snap /snapview rw - btrfs /dev/sdd1 rw,subvol=/@other\n"
    "37 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
    "38 22 0:45 / /mnt/back\\134slash rw - cifs //srv/share rw\n"
    "40 26 8:65 / /run/media/ann/STICK rw - exfat /dev/sde1 rw\n"
    "41 26 0:47 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "garbage line\n"
    "39 22 0:46 / /mnt/short rw -\n";

// Entries keep the order of the table, and the tests index them by it: up to index 16 an entry's
// id is its index plus 22, and index 17 is id 40. A line added in the middle of the sample shifts
// the indexes used here and in the kinds test.
TEST(Mountinfo, ParsesFieldsAndDecodesEscapes) {
  auto m = parse_mountinfo(kSample);
  ASSERT_EQ(m.size(), 19u);  // the two malformed lines are skipped
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fstype, "ext4");
  EXPECT_EQ(m[0].source, "/dev/sda2");
  EXPECT_EQ(m[0].major, 8u);
  EXPECT_EQ(m[0].minor, 2u);
  EXPECT_EQ(m[0].id, 22u);
  EXPECT_EQ(m[17].id, 40u);
  EXPECT_EQ(m[6].fstype, "ext4");  // optional fields before the dash are skipped
  EXPECT_EQ(m[7].root, "/ann/shared");
  // Octal escapes stand for bytes that would break the line apart: \040 is a space and \134 a
  // backslash.
  EXPECT_EQ(m[9].mount_point, "/media/ann/My Disk");
  EXPECT_EQ(m[16].mount_point, "/mnt/back\\slash");
  EXPECT_EQ(m[17].mount_point, "/run/media/ann/STICK");
  EXPECT_EQ(m[8].super_options, "rw,vers=4.2");
}

// Of the 19 entries nine remain, in path order rather than table order. System mounts, the EFI
// partition, the snap image and the folder of sda3 mounted a second time at /srv/shared are left
// out. The btrfs mount at /data stays, its root being the same as its subvol option; /snapview,
// where the two differ, does not.
TEST(Mountinfo, DriveListKeepsDisksNetworkAndNtfs) {
  auto drives = drive_roots_of(parse_mountinfo(kSample));
  std::vector<std::string> letters;
  for (auto& d : drives) letters.push_back(d.letter);
  EXPECT_EQ(letters, (std::vector<std::string>{"/", "/data", "/home", "/media/ann/My Disk",
                                               "/media/cd", "/mnt/back\\slash", "/mnt/nas",
                                               "/mnt/win", "/run/media/ann/STICK"}));
  // The root form ends in a slash, and "/" itself does not get a second one.
  EXPECT_EQ(drives[0].root, "/");
  EXPECT_EQ(drives[2].root, "/home/");
  auto kind = [&](std::string_view l) {
    for (auto& d : drives)
      if (d.letter == l) return d.kind;
    // A name no drive has, so a lost entry fails the comparison instead of passing unseen.
    return std::string("missing");
  };
  EXPECT_EQ(kind("/mnt/nas"), "network");
  EXPECT_EQ(kind("/mnt/back\\slash"), "network");
  EXPECT_EQ(kind("/media/cd"), "cdrom");
}

TEST(Mountinfo, DriveListAlwaysHasTheRoot) {
  // The table has one network mount and no line for "/", so the second drive comes from the list
  // itself.
  auto drives = drive_roots_of(parse_mountinfo("30 1 0:40 / /mnt/nas rw - nfs4 srv:/x rw\n"));
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].root, "/");
  EXPECT_EQ(drives[1].root, "/mnt/nas/");
}

// The flag given to mount_kind turns a disk mount into a removable one. The flag given to
// reported_fs decides whether fuseblk, a type shared by several drivers, is shown as NTFS; the
// ntfs3 type needs no flag.
TEST(Mountinfo, KindsAndReportedFileSystem) {
  auto m = parse_mountinfo(kSample);
  EXPECT_EQ(mount_kind(m[12], false), "ram");      // /tmp tmpfs
  EXPECT_EQ(mount_kind(m[9], true), "removable");  // USB stick
  EXPECT_EQ(mount_kind(m[0], false), "fixed");
  EXPECT_EQ(mount_kind(m[1], false), "unknown");  // /proc
  EXPECT_EQ(reported_fs(m[10], true), "NTFS");
  EXPECT_EQ(reported_fs(m[10], false), "fuseblk");
  EXPECT_EQ(reported_fs(m[0], false), "ext4");
  MountEntry ntfs3 = m[0];
  ntfs3.fstype = "ntfs3";
  EXPECT_EQ(reported_fs(ntfs3, false), "NTFS");
}

// A mount matches only at a component boundary: /homework begins with the text /home but belongs
// to "/". Of the mounts that do match, the longest wins, so /home/ann/x goes to /home.
TEST(Mountinfo, MountOfTakesTheLongestComponentPrefix) {
  auto m = parse_mountinfo(kSample);
  struct Case {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/", "/"},
      {"/home", "/home"},
      {"/home/ann/x", "/home"},
      {"/homework", "/"},
      {"/mnt/nas/a/b", "/mnt/nas"},
      {"/mnt/nasty", "/"},
      {"/media/ann/My Disk/f", "/media/ann/My Disk"},
  };
  for (const auto& c : cases) {
    auto r = mount_of(m, c.path);
    // Must stop the test here, as the next line reads through the result.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->mount_point, c.mount) << c.path;
  }
  EXPECT_FALSE(mount_of(m, "relative/path"));
}

TEST(Volumes, DriveRootOfThisMachine) {
  EXPECT_EQ(drive_root_of("/"), "/");
  EXPECT_EQ(drive_root_of("relative"), "");
  // The dots are resolved before the lookup. Unlike the root in the drive list, this form has no
  // trailing slash.
  EXPECT_EQ(drive_root_of("/proc/self/../self"), "/proc");
  EXPECT_EQ(drive_root_of("/proc/"), "/proc");
  EXPECT_FALSE(is_network_path("/proc"));
}

}  // namespace
}  // namespace kv::os

namespace kv::os {
namespace {

// A small copy of the sysfs block tree: a rotating disk with a partition, a solid-state disk,
// a mapped volume over the partition, a loop device, and the virtual disks of a virtual machine,
// whose rotational flag is the driver's default (virtio and Xen report 1) and tells nothing.
TEST(MediaKind, FollowsPartitionsAndMappedVolumesInSysfs) {
  namespace fs = std::filesystem;
  std::string tmpl = fs::temp_directory_path().string() + "/kvsys-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in a zero byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  ASSERT_TRUE(mkdtemp(buf.data()));
  std::string root = buf.data();
  auto put = [&](const std::string& rel, const std::string& text) {
    // Opening a file for writing does not create its folders.
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  };
  const std::string blk = "devices/block";
  put(blk + "/sda/queue/rotational", "1\n");
  put(blk + "/sda/device/vendor", "ATA     \n");
  // The partition has no queue folder of its own; its answer has to come from the disk above it.
  put(blk + "/sda/sda1/partition", "1\n");
  put(blk + "/nvme0n1/queue/rotational", "0\n");
  put(blk + "/nvme0n1/nvme0n1p2/partition", "2\n");
  put(blk + "/dm-0/queue/rotational", "0\n");  // device mapper reports 0 whatever lies below
  fs::create_directories(root + "/" + blk + "/dm-0/slaves");
  // A relative link is resolved from the folder that holds it: two steps up from dm-0/slaves is
  // devices/block.
  fs::create_directory_symlink("../../sda/sda1", root + "/" + blk + "/dm-0/slaves/sda1");
  put(blk + "/loop0/queue/rotational", "1\n");
  // A flag that is neither 0 nor 1 gives Unknown, as does the next folder, which has no flag at
  // all.
  put(blk + "/odd/queue/rotational", "x\n");
  fs::create_directories(root + "/" + blk + "/bare");
  put(blk + "/vda/queue/rotational", "1\n");
  put(blk + "/vda/vda1/partition", "1\n");
  put(blk + "/xvdb/queue/rotational", "1\n");
  put(blk + "/sdq/queue/rotational", "1\n");
  put(blk + "/sdq/device/vendor", "QEMU    \n");
  put(blk + "/sdv/queue/rotational", "1\n");
  put(blk + "/sdv/device/vendor", "VMware  \n");
  // Its own flag reads 0, yet the wanted answer is Unknown: what counts is vda below it, reached
  // through vda1.
  put(blk + "/dm-1/queue/rotational", "0\n");
  fs::create_directories(root + "/" + blk + "/dm-1/slaves");
  fs::create_directory_symlink("../../vda/vda1", root + "/" + blk + "/dm-1/slaves/vda1");
  struct Case {
    const char* dir;
    MediaKind want;
  } cases[] = {
      {"sda", MediaKind::Hdd},
      {"sda/sda1", MediaKind::Hdd},
      {"nvme0n1/nvme0n1p2", MediaKind::Ssd},
      {"dm-0", MediaKind::Hdd},
      {"loop0", MediaKind::Unknown},
      {"odd", MediaKind::Unknown},
      {"bare", MediaKind::Unknown},
      {"vda", MediaKind::Unknown},
      {"vda/vda1", MediaKind::Unknown},
      {"xvdb", MediaKind::Unknown},
      {"sdq", MediaKind::Unknown},
      {"sdv", MediaKind::Unknown},
      {"dm-1", MediaKind::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_kind_of_block(root + "/" + blk + "/" + c.dir), c.want) << c.dir;

  // A device number reaches its folder through dev/block under the sysfs root.
  fs::create_directories(root + "/dev/block");
  // Two steps up from dev/block is the sysfs root, from where the link goes down to the partition.
  fs::create_directory_symlink("../../" + blk + "/vda/vda1", root + "/dev/block/252:1");
  fs::create_directory_symlink("../../" + blk + "/sda/sda1", root + "/dev/block/8:1");
  EXPECT_EQ(media_kind_of_device(252, 1, root), MediaKind::Unknown);
  EXPECT_EQ(media_kind_of_device(8, 1, root), MediaKind::Hdd);
  // No link exists for 9:9, which is an answer of Unknown and not an error.
  EXPECT_EQ(media_kind_of_device(9, 9, root), MediaKind::Unknown);
  // The checks since the folder was made are EXPECT, which carry on after a failure, so this line
  // is still reached. An ASSERT among them would return early and leave the folder behind.
  fs::remove_all(root);
}

TEST(MediaKind, PlacesWithoutADiskAreUnknown) {
  for (const char* p : {"", "/proc", "/sys", "/does/not/exist"})
    EXPECT_EQ(media_kind(p), MediaKind::Unknown) << p;
}

}  // namespace
}  // namespace kv::os
