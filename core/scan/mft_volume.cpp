// Opening a volume's master file table for the scan, with the messages of every failure.
#include <cerrno>

#include "core/frame/i18n.h"
#include "core/os/ntfs_mft.h"
#include "core/scan/mft.h"

namespace kv {

// Sorts the errno value into three translated reasons; any other code leaves why null, and the
// system's own text takes its place. The number is passed along in both cases, so EBUSY gives
// "mft.locked" together with its code.
std::string mft_open_error(const std::string& drive, const os::OsError& e) {
  const char* why = nullptr;
  switch (e.code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      why = "mft.noDrive";
      break;
    case EACCES:
    case EPERM:
      why = "mft.needAdmin";
      break;
    case EBUSY:
      why = "mft.locked";
      break;
    default:
      break;
  }
  return translate(
      "mft.cantOpen",
      {{"drive", drive}, {"why", why ? translate(why) : e.text}, {"code", std::to_string(e.code)}});
}

// Three steps, each needing the result of the one before: open the device, query the volume, find
// the table's extents. The first that fails ends the call with its own message. The drive argument
// serves only the messages and the result's label; the reading goes through device.
std::expected<MftVolume, std::string> open_mft_device(const std::string& device,
                                                      const std::string& drive) {
  auto raw = os::RawVolume::open(device, true);
  if (!raw) return std::unexpected(mft_open_error(drive, raw.error()));
  auto data = os::ntfs_volume_data(*raw);
  if (!data)
    return std::unexpected(translate(
        "mft.notNtfs", {{"drive", drive}, {"code", std::to_string(data.error().os.code)}}));
  auto extents = os::locate_mft(*raw, *data);
  if (!extents) {
    const std::string& e = extents.error().text;
    switch (extents.error().fault) {
      case os::MftFault::BadInfo:
        return std::unexpected(translate("mft.badInfo"));
      case os::MftFault::ReadRecord0:
        return std::unexpected(translate("mft.readFail", {{"e", e}}));
      case os::MftFault::Record0Fixup:
        return std::unexpected(translate("mft.rec0", {{"e", e}}));
      case os::MftFault::Record0Parse:
        return std::unexpected(translate("mft.cantParse"));
      case os::MftFault::AttrListRead:
        return std::unexpected(translate("mft.attrList", {{"e", e}}));
      case os::MftFault::ExtensionRead:
        return std::unexpected(translate("mft.ext", {{"e", e}}));
    }
  }
  // volume_root is not set here, since only open_mft knows it.
  MftVolume v;
  v.drive = drive;
  v.device = device;
  v.sector_size = data->bytes_per_sector;
  v.cluster_size = data->bytes_per_cluster;
  v.record_size = data->bytes_per_record;
  v.valid_length = data->mft_valid_length;
  v.total_clusters = data->total_clusters;
  v.extents = std::move(*extents);
  return v;
}

// Resolves the path to a device and its mount point, which becomes the drive name in later
// messages. Before that no mount point is known, so a failed lookup names the path itself.
std::expected<MftVolume, std::string> open_mft(const std::string& path) {
  auto src = os::ntfs_source_of(path);
  if (!src) return std::unexpected(translate("mft.notLocal", {{"drive", path}}));
  // Writes a live mount still holds would otherwise be missing from the raw read.
  os::flush_mount(src->mount_point);
  auto v = open_mft_device(src->device, src->mount_point);
  if (v) v->volume_root = src->volume_root;
  return v;
}

}  // namespace kv
