/*
 * Reads the NTFS change journal straight from the volume's bytes. Opening finds the file table,
 * looks up $UsnJrnl in the $Extend folder's index, takes the journal's id and first USN from its
 * $Max stream and keeps the runs of its $J stream. read() then maps a USN, which is a byte offset
 * in $J, to a place on the volume and copies whole records. Size and runs are fixed at opening, so
 * records added later need a new open.
 */
#include "core/os/ntfs_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/os/ntfs_mft.h"

namespace kv::os {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kUsnMinRecord = 60;
constexpr size_t kIndexBlockHeader = 0x18;
const std::u16string kI30 = u"$I30";
const std::u16string kUsnJrnl = u"$UsnJrnl";
const std::u16string kMax = u"$Max";
const std::u16string kJ = u"$J";

UsnOpenError fail(UsnFault f, OsError e = {}) { return UsnOpenError{f, std::move(e), {}}; }

// One attribute, picked by type and name, gathered from all records of a file. The lists stay in
// the order found until decode_run_list joins them; `found` tells an empty stream from a missing
// one.
struct Stream {
  std::vector<ntfs::RunList> lists;
  std::vector<uint8_t> resident;
  uint64_t size = 0;
  bool found = false;
};

// Finds files and streams by walking the file table itself. It only borrows the volume, geometry
// and table runs, so it must not be used once the volume has been moved away.
struct Reader {
  RawVolume& raw;
  const NtfsVolumeData& d;
  const std::vector<ntfs::Extent>& mft;

  // The records of a file: the base one and the extension records its attribute list names.
  std::vector<std::vector<uint8_t>> records_of(uint64_t record) {
    std::vector<std::vector<uint8_t>> out;
    // Without a readable base record the answer is empty; later failures still return the records
    // found so far.
    auto base = read_mft_record(raw, d, mft, record);
    if (!base) return out;
    out.push_back(std::move(*base));
    std::vector<uint8_t> list;
    bool have_list = false;
    std::vector<ntfs::Extent> list_runs;
    uint64_t list_size = 0;
    ntfs::for_each_attribute(out[0], [&](const ntfs::Attribute& a) {
      if (a.type != ntfs::kAttrList) return;
      have_list = true;
      if (a.non_resident) {
        list_runs = ntfs::decode_mapping_pairs(a.mapping_pairs);
        list_size = a.data_size;
      } else {
        list.assign(a.value.begin(), a.value.end());
      }
    });
    if (!have_list) return out;
    if (!list_runs.empty()) {
      // Checked before anything is read, since both values come from the disk; a list that fails
      // leaves the base record alone.
      if (list_size > kMaxMftAttributeList || !extents_inside(list_runs, d.total_clusters))
        return out;
      for (const ntfs::Extent& e : list_runs) {
        if (list.size() >= list_size) break;
        const uint64_t bytes = e.clusters * d.bytes_per_cluster;
        if (!e.allocated) {
          // Zeros keep the bytes after a hole at their proper offsets in the list.
          list.resize(list.size() + bytes, 0);
          continue;
        }
        auto part = raw.read_copy(e.lcn * d.bytes_per_cluster, bytes);
        if (!part) break;
        list.insert(list.end(), part->begin(), part->end());
      }
      // Runs are whole clusters: a 600-byte list in a 4096-byte cluster is cut to 600, so that
      // leftover bytes are not parsed as entries.
      if (list.size() > list_size) list.resize(list_size);
    }
    // The list has an entry per attribute, so it repeats records and also names the base one,
    // which is already in the answer.
    std::set<uint64_t> seen{record};
    for (const ntfs::AttributeListEntry& en : ntfs::parse_attribute_list(list)) {
      if (!seen.insert(en.record).second) continue;
      auto ext = read_mft_record(raw, d, mft, en.record);
      if (!ext) continue;
      // Only extension records of this very file count.
      if ((ntfs::le64(*ext, 0x20) & ntfs::kRecordNumberMask) != record) continue;
      out.push_back(std::move(*ext));
    }
    return out;
  }

  Stream stream(const std::vector<std::vector<uint8_t>>& recs, uint32_t type,
                const std::u16string& name) {
    Stream s;
    for (const auto& r : recs)
      ntfs::for_each_attribute(r, [&](const ntfs::Attribute& a) {
        if (a.type != type || a.name != name) return;
        s.found = true;
        if (!a.non_resident) {
          s.resident.assign(a.value.begin(), a.value.end());
          s.size = a.value.size();
          return;
        }
        // Only the piece that starts the stream states its whole size.
        if (a.start_vcn == 0) s.size = a.data_size;
        s.lists.push_back(ntfs::RunList{a.start_vcn, ntfs::decode_mapping_pairs(a.mapping_pairs)});
      });
    return s;
  }

  // The record of `name` in the folder `folder`, from its $I30 index.
  std::optional<uint64_t> find_in_folder(uint64_t folder, const std::u16string& name) {
    const auto recs = records_of(folder);
    if (recs.empty()) return std::nullopt;
    const Stream root = stream(recs, ntfs::kAttrIndexRoot, kI30);
    // 16 bytes of index root header and 16 of node header come before the first entry.
    if (!root.found || root.resident.size() < 0x20) return std::nullopt;
    const uint64_t block = ntfs::le32(root.resident, 8);
    std::vector<uint64_t> pending;
    // Names are compared exactly and the index's sort order is not used, so every child block is
    // queued instead of only the one where the name would sort.
    auto scan = [&](const std::vector<ntfs::IndexEntry>& entries) -> std::optional<uint64_t> {
      for (const ntfs::IndexEntry& e : entries) {
        if (e.child_vcn) pending.push_back(*e.child_vcn);
        if (!e.name.name.empty() && e.name.name == name) return e.record;
      }
      return std::nullopt;
    };
    if (auto hit = scan(ntfs::parse_index_entries(std::span(root.resident).subspan(0x10))))
      return hit;
    const Stream alloc = stream(recs, ntfs::kAttrIndexAllocation, kI30);
    // The block size comes from the disk and becomes a read length below, so it is bounded first.
    if (!alloc.found || block < 512 || block > 65536) return std::nullopt;
    const std::vector<ntfs::Extent> runs = ntfs::decode_run_list(alloc.lists);
    if (!extents_inside(runs, d.total_clusters)) return std::nullopt;
    std::set<uint64_t> visited;
    while (!pending.empty()) {
      const uint64_t vcn = pending.back();
      pending.pop_back();
      // A damaged index can point back to itself: no block is read twice, and past 65536 blocks
      // the queue is only emptied.
      if (!visited.insert(vcn).second || visited.size() > 65536) continue;
      // Index block numbers count clusters, or 512-byte units when a block is below a cluster.
      const uint64_t unit = block >= d.bytes_per_cluster ? d.bytes_per_cluster : 512;
      // With 4096-byte blocks and clusters, VCN 3 is byte 12288 of the index; with 8192-byte
      // clusters the unit is 512, and VCN 8 is byte 4096.
      auto at = volume_offset_of(runs, d.bytes_per_cluster, vcn * unit);
      if (!at) continue;
      auto bytes = raw.read_copy(*at, block);
      // Each index block has its own update sequence array; a block that fails the check is passed
      // over.
      if (!bytes || ntfs::apply_fixups(*bytes, d.bytes_per_sector, "INDX") != ntfs::FixupResult::Ok)
        continue;
      if (auto hit = scan(ntfs::parse_index_entries(std::span(*bytes).subspan(kIndexBlockHeader))))
        return hit;
    }
    return std::nullopt;
  }
};

// Maps a stream offset to a volume offset. `run_end` is set for holes too, so the caller can skip
// one in a single step, and is UINT64_MAX past the last run. With 4096-byte clusters, a hole of
// 100 and then 10 clusters at LCN 500, offset 409610 gives 2048010 and a run end of 450560.
std::optional<uint64_t> volume_offset(const std::vector<ntfs::Extent>& runs, uint64_t cluster,
                                      uint64_t at, uint64_t& run_end) {
  uint64_t pos = 0;
  for (const ntfs::Extent& e : runs) {
    const uint64_t bytes = e.clusters * cluster;
    if (at < pos + bytes) {
      run_end = pos + bytes;
      if (!e.allocated) return std::nullopt;
      return e.lcn * cluster + (at - pos);
    }
    pos += bytes;
  }
  run_end = UINT64_MAX;
  return std::nullopt;
}

void put_le64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::expected<UsnJournal, UsnOpenError> UsnJournal::open(const std::string& path) {
  auto src = ntfs_source_of(path);
  if (!src) return std::unexpected(fail(UsnFault::NoSource));
  // The journal is read from the device, so what the mounted file system still holds in memory has
  // to be written out first.
  flush_mount(src->mount_point);
  auto j = open_device(src->device);
  if (!j) {
    UsnOpenError e = j.error();
    // open_device knows only the device, so the mount point is added here.
    e.drive = src->mount_point;
    return std::unexpected(e);
  }
  return j;
}

std::expected<UsnJournal, UsnOpenError> UsnJournal::open_device(const std::string& device) {
  auto raw = RawVolume::open(device, false);
  if (!raw) return std::unexpected(fail(UsnFault::Open, raw.error()));
  auto d = ntfs_volume_data(*raw);
  if (!d) return std::unexpected(fail(UsnFault::NotNtfs));
  auto mft = locate_mft(*raw, *d);
  if (!mft) return std::unexpected(fail(UsnFault::NotNtfs));
  Reader r{*raw, *d, *mft};
  // Unlike $Extend, $UsnJrnl has no fixed record number and must be looked up by name.
  auto rec = r.find_in_folder(ntfs::kExtendRecord, kUsnJrnl);
  if (!rec) return std::unexpected(fail(UsnFault::NoJournal));
  const auto recs = r.records_of(*rec);
  const Stream max = r.stream(recs, ntfs::kAttrData, kMax);
  const Stream j = r.stream(recs, ntfs::kAttrData, kJ);
  // $Max has to lie inside its record and reach past the first USN at offset 24; otherwise there
  // is no journal to use.
  if (!max.found || !j.found || max.resident.size() < 32)
    return std::unexpected(fail(UsnFault::NoJournal));
  UsnJournal out;
  out.cluster_ = d->bytes_per_cluster;
  out.runs_ = ntfs::decode_run_list(j.lists);
  // The size of $J counts from USN 0, including the discarded beginning that is now a hole, so it
  // can rightly exceed the volume; the cap is 256 times the volume's bytes.
  const uint64_t volume_bytes = d->total_clusters * d->bytes_per_cluster;
  // Without runs, read() finds no place for any USN and answers with no records.
  if (!extents_inside(out.runs_, d->total_clusters)) out.runs_.clear();
  // A resident $J holds nothing to read here; a stated size beyond the volume's is not believed.
  out.size_ = j.lists.empty() ? 0 : std::min<uint64_t>(j.size, volume_bytes << 8);
  out.data_.journal_id = ntfs::le64(max.resident, 16);
  out.data_.first_usn = static_cast<int64_t>(ntfs::le64(max.resident, 24));
  out.data_.next_usn = static_cast<int64_t>(out.size_);
  // Moved last, because the reader above works on this same volume object.
  out.volume_ = std::move(*raw);
  return out;
}

// The answer is the USN to continue from in 8 bytes, then whole records; `buffer_bytes` counts
// those 8 too. A failed read gives up the records this call had already gathered.
std::expected<std::vector<uint8_t>, OsError> UsnJournal::read(int64_t start, size_t buffer_bytes) {
  std::vector<uint8_t> out(8, 0);
  // A start before the first valid USN is raised to it, as the older records are gone.
  uint64_t pos = static_cast<uint64_t>(std::max<int64_t>({start, data_.first_usn, 0}));
  AlignedBuffer buf;
  while (pos < size_ && out.size() < buffer_bytes) {
    uint64_t run_end = 0;
    auto at = volume_offset(runs_, cluster_, pos, run_end);
    if (!at) {
      if (run_end == UINT64_MAX) break;
      pos = run_end;  // a hole: the journal's discarded beginning
      continue;
    }
    // A read stops at the end of its run, since the next run lies elsewhere on the volume.
    const uint64_t len = std::min<uint64_t>({kChunk, run_end - pos, size_ - pos});
    auto bytes = volume_.read(*at, static_cast<size_t>(len), buf);
    if (!bytes) return std::unexpected(bytes.error());
    size_t i = 0;
    bool full = false;
    while (i + 4 <= bytes->size()) {
      const uint32_t rl = ntfs::le32(*bytes, i);
      // Pages are counted from the start of the stream, not of this read, which may begin in the
      // middle of one.
      const uint64_t page_end = ((pos + i) / kUsnPageBytes + 1) * kUsnPageBytes;
      if (rl == 0 || rl < kUsnMinRecord || rl % 8 != 0) {
        // Zero padding, or bytes that are no record, up to the next page.
        i = static_cast<size_t>(std::min<uint64_t>(page_end - pos, bytes->size()));
        continue;
      }
      if (i + rl > bytes->size()) {
        // A record cut by this read is read again from its start, unless it cannot fit at all.
        if (rl > kChunk || pos + i + rl > size_) i = bytes->size();
        break;
      }
      // The record that no longer fits stays unread, and the returned USN points at it for the
      // next call.
      if (out.size() + rl > buffer_bytes) {
        full = true;
        break;
      }
      out.insert(out.end(), bytes->begin() + i, bytes->begin() + i + rl);
      i += rl;
    }
    // Advances by the bytes used, not the bytes read, so a cut record is met again whole.
    pos += i;
    if (full) break;
    if (i == 0) break;  // a record longer than what remains of the stream
  }
  // A start beyond the end is answered with the end of the stream.
  put_le64(out, 0, std::min(pos, size_));
  return out;
}

}  // namespace kv::os
