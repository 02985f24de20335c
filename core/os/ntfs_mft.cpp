/*
 * Builds the cluster map of the file table from the table itself, then reads single records
 * through it. Record 0 gives the first runs; the extension records its attribute list names are
 * found through the runs known so far and add their own. Run lists from disk pass extents_inside
 * before volume_offset_of turns a stream position into a volume position. Callers run locate_mft
 * first and hand its extents to read_mft_record.
 */
#include "core/os/ntfs_mft.h"

#include <set>

namespace kv::os {

namespace {
MftLocateError fail(MftFault f, std::string text = {}) {
  return MftLocateError{f, std::move(text)};
}
}  // namespace

bool extents_inside(const std::vector<ntfs::Extent>& ex, uint64_t total_clusters) {
  uint64_t sum = 0;
  for (const ntfs::Extent& e : ex) {
    // Subtracting from the total, never adding first, keeps huge counts from wrapping round. With
    // 100 clusters and a sum of 90, a run of 11 fails because 90 > 89. Holes count towards the sum
    // too.
    if (e.clusters > total_clusters || sum > total_clusters - e.clusters) return false;
    sum += e.clusters;
    if (e.allocated && (e.lcn >= total_clusters || e.clusters > total_clusters - e.lcn))
      return false;
  }
  return true;
}

std::optional<uint64_t> volume_offset_of(const std::vector<ntfs::Extent>& extents,
                                         uint64_t cluster_size, uint64_t at) {
  uint64_t pos = 0;
  for (const ntfs::Extent& e : extents) {
    const uint64_t bytes = e.clusters * cluster_size;
    if (at < pos + bytes) {
      if (!e.allocated) return std::nullopt;
      // With 4,096-byte clusters and runs of 4 clusters at 100 and then some at 50, byte 20,000
      // passes the first 16,384 and lands at 50 * 4,096 + 3,616 = 208,416.
      return e.lcn * cluster_size + (at - pos);
    }
    pos += bytes;
  }
  return std::nullopt;
}

std::expected<std::vector<ntfs::Extent>, MftLocateError> locate_mft(RawVolume& raw,
                                                                    const NtfsVolumeData& d) {
  // Must come first: the products and divisions below rely on sane, non-zero sizes.
  if (!plausible_geometry(d)) return std::unexpected(fail(MftFault::BadInfo));
  const uint64_t volume_bytes = d.total_clusters * d.bytes_per_cluster;
  if (d.mft_valid_length > volume_bytes) return std::unexpected(fail(MftFault::BadInfo));
  const uint64_t cluster = d.bytes_per_cluster, rsize = d.bytes_per_record;

  auto rec0 = raw.read_copy(d.mft_start_lcn * cluster, rsize);
  if (!rec0) return std::unexpected(fail(MftFault::ReadRecord0, rec0.error().text));
  // Fixups go before parsing, since on disk the last two bytes of each sector hold check values
  // instead of data.
  if (auto f = ntfs::apply_fixups(*rec0, d.bytes_per_sector); f != ntfs::FixupResult::Ok)
    return std::unexpected(fail(MftFault::Record0Fixup, std::string(ntfs::fixup_text(f))));
  ntfs::FileRecordInfo info;
  if (!ntfs::parse_file_record(*rec0, true, info))
    return std::unexpected(fail(MftFault::Record0Parse));
  std::vector<ntfs::RunList> known = info.run_lists;

  if (info.has_attribute_list) {
    std::vector<uint8_t> list;
    if (info.attribute_list_resident) {
      list.assign(info.attribute_list.begin(), info.attribute_list.end());
    } else {
      if (info.attribute_list_size > kMaxMftAttributeList ||
          !extents_inside(info.attribute_list_runs, d.total_clusters))
        return std::unexpected(fail(MftFault::BadInfo));
      for (const ntfs::Extent& e : info.attribute_list_runs) {
        if (list.size() >= info.attribute_list_size) break;
        const uint64_t bytes = e.clusters * cluster;
        if (bytes > kMaxMftAttributeList) return std::unexpected(fail(MftFault::BadInfo));
        if (!e.allocated) {
          // A hole reads as zeros, which keeps later entries at their right offsets.
          list.resize(list.size() + bytes, 0);
          continue;
        }
        auto part = raw.read_copy(e.lcn * cluster, bytes);
        if (!part) return std::unexpected(fail(MftFault::AttrListRead, part.error().text));
        list.insert(list.end(), part->begin(), part->end());
      }
      // Whole clusters were read, so the tail is cut: a 5,000-byte list read as 8,192 bytes
      // shrinks to 5,000.
      if (list.size() > info.attribute_list_size) list.resize(info.attribute_list_size);
    }
    std::set<uint64_t> handled;
    ntfs::FileRecordInfo ext;
    for (const ntfs::AttributeListEntry& en : ntfs::parse_attribute_list(list)) {
      if (en.type != ntfs::kAttrData || en.named || en.record == 0) continue;
      // A record listed twice adds its runs only once.
      if (!handled.insert(en.record).second) continue;
      // Also keeps the product en.record * rsize from overflowing.
      if (en.record > volume_bytes / rsize) continue;
      // Decoded anew on each pass, as this record may lie in runs that an earlier extension record
      // supplied.
      const std::vector<ntfs::Extent> prov = ntfs::decode_run_list(known);
      if (!extents_inside(prov, d.total_clusters)) return std::unexpected(fail(MftFault::BadInfo));
      auto disk = volume_offset_of(prov, cluster, en.record * rsize);
      if (!disk) continue;
      auto rec = raw.read_copy(*disk, rsize);
      if (!rec) return std::unexpected(fail(MftFault::ExtensionRead, rec.error().text));
      if (ntfs::apply_fixups(*rec, d.bytes_per_sector) != ntfs::FixupResult::Ok) continue;
      if (!ntfs::parse_file_record(*rec, true, ext)) continue;
      known.insert(known.end(), ext.run_lists.begin(), ext.run_lists.end());
    }
  }
  std::vector<ntfs::Extent> extents = ntfs::decode_run_list(std::move(known));
  if (!extents_inside(extents, d.total_clusters)) return std::unexpected(fail(MftFault::BadInfo));
  return extents;
}

std::expected<std::vector<uint8_t>, std::string> read_mft_record(
    RawVolume& raw, const NtfsVolumeData& d, const std::vector<ntfs::Extent>& mft,
    uint64_t record) {
  // Dividing avoids overflow for a huge record number, but needs a non-zero record size, which
  // locate_mft has checked.
  if (record > d.mft_valid_length / d.bytes_per_record)
    return std::unexpected("record beyond $MFT");
  auto at = volume_offset_of(mft, d.bytes_per_cluster, record * d.bytes_per_record);
  if (!at) return std::unexpected("record beyond $MFT");
  auto rec = raw.read_copy(*at, d.bytes_per_record);
  if (!rec) return std::unexpected(rec.error().text);
  if (auto f = ntfs::apply_fixups(*rec, d.bytes_per_sector); f != ntfs::FixupResult::Ok)
    return std::unexpected(std::string(ntfs::fixup_text(f)));
  return std::move(*rec);
}

}  // namespace kv::os
