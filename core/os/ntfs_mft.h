// Where a volume's master file table lies, found from record 0 and the extension records its
// attribute list names, and single records read through that layout. Shared by the file-table
// scan and the change-journal reader.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/os/ntfs_format.h"
#include "core/os/ntfs_volume.h"

namespace kv::os {

// The largest $MFT attribute list read; a real one of a heavily fragmented table stays far below.
inline constexpr uint64_t kMaxMftAttributeList = 4u << 20;

enum class MftFault : uint8_t {
  BadInfo,        // geometry, valid length or extents that do not fit the volume
  ReadRecord0,    // record 0 could not be read
  Record0Fixup,   // record 0 failed its update sequence check
  Record0Parse,   // record 0 is no FILE record
  AttrListRead,   // a run of $MFT's attribute list could not be read
  ExtensionRead,  // an extension record of $MFT could not be read
};
struct MftLocateError {
  MftFault fault = MftFault::BadInfo;
  std::string text;  // the system's or the fixup check's words
};

// $MFT's extents in VCN order from 0. Sizes from disk are bounded by the volume before anything
// is allocated for them.
std::expected<std::vector<ntfs::Extent>, MftLocateError> locate_mft(RawVolume& volume,
                                                                    const NtfsVolumeData& data);

// Whether every stretch lies inside a volume of that many clusters and all fit in it.
bool extents_inside(const std::vector<ntfs::Extent>& extents, uint64_t total_clusters);

// The byte on the volume where byte `at` of a stream laid out in `extents` lies; none in a hole
// or past the end.
std::optional<uint64_t> volume_offset_of(const std::vector<ntfs::Extent>& extents,
                                         uint64_t cluster_size, uint64_t at);

// One FILE record by number, its fixups undone; the error's text names what failed.
std::expected<std::vector<uint8_t>, std::string> read_mft_record(
    RawVolume& volume, const NtfsVolumeData& data, const std::vector<ntfs::Extent>& mft,
    uint64_t record);

}  // namespace kv::os
