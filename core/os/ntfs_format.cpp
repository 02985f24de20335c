/*
 * Turns raw NTFS bytes into plain values and does no reading of its own, so callers fetch the
 * bytes and pass them in. A FILE record or index block must go through apply_fixups first;
 * walk_attributes then cuts a record into attributes, and parse_file_record collects from them
 * what describes the file. Mapping pairs become extents in decode_mapping_pairs, and
 * decode_run_list joins the pieces that several attributes hold. Lengths and offsets found in the
 * bytes are compared with the span before they are followed, and damaged input ends a walk early,
 * keeping what was decoded so far.
 */
#include "core/os/ntfs_format.h"

#include <algorithm>
#include <cstring>

namespace kv::os::ntfs {
namespace {

constexpr size_t kRecordHeader = 48;
constexpr size_t kAttrHeader = 16;
constexpr size_t kNonResidentHeader = 64;
constexpr size_t kCompressedHeader = 0x48;
constexpr size_t kFileNameFixed = 0x42;
constexpr size_t kAttrListEntryFixed = 26;
constexpr int64_t kFiletimeTo1970Seconds = 11'644'473'600LL;

bool has_magic(std::span<const uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// The caller must have checked that at + 2 * units lies inside the span.
std::u16string utf16_at(std::span<const uint8_t> b, size_t at, size_t units) {
  std::u16string s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(le16(b, at + 2 * i));
  return s;
}

}  // namespace

// These readers do not check bounds: the span must reach past the last byte read, so each caller
// compares sizes first.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{le16(b, at)} | (uint32_t{le16(b, at + 2)} << 16);
}
uint64_t le64(std::span<const uint8_t> b, size_t at) {
  return uint64_t{le32(b, at)} | (uint64_t{le32(b, at + 4)} << 32);
}

std::optional<BootSector> parse_boot_sector(std::span<const uint8_t> s) {
  // 0x50 bytes reach just past the last field read, the 8-byte serial at 0x48.
  if (s.size() < 0x50 || std::memcmp(s.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  BootSector b;
  b.bytes_per_sector = le16(s, 0x0B);
  const uint8_t spc = s[0x0D];
  // Above 0x80 the byte is a negative power of two, as large-cluster volumes write it.
  const uint64_t sectors = spc > 0x80 ? (uint64_t{1} << std::min(63, 256 - spc)) : spc;
  // A byte of 0xF4 (244) gives 1 << (256 - 244) = 4096 sectors, so 2 MiB clusters with 512-byte
  // sectors. 0x80 itself still counts as 128 sectors, and the cap of 63 keeps the shift within 64
  // bits.
  b.bytes_per_cluster = b.bytes_per_sector * sectors;
  // Read as signed: a positive value counts clusters, a negative one is a power of two in bytes,
  // so 0xF6 (-10) means 1024-byte records. Exponents of 32 and up give 0.
  const int8_t cpr = static_cast<int8_t>(s[0x40]);
  if (cpr < 0)
    b.bytes_per_record = -cpr < 32 ? uint64_t{1} << -cpr : 0;
  else
    b.bytes_per_record = b.bytes_per_cluster * static_cast<uint64_t>(cpr);
  b.total_sectors = le64(s, 0x28);
  b.mft_start_lcn = le64(s, 0x30);
  b.serial = le64(s, 0x48);
  return b;
}

// Each run is a header byte, a length and an LCN delta; the header's low half says how many bytes
// the length takes, its high half how many the delta takes. The bytes 21 18 34 56 00 give one run:
// 0x18 = 24 clusters from LCN 0x5634 = 22068, then the end.
std::vector<Extent> decode_mapping_pairs(std::span<const uint8_t> b) {
  std::vector<Extent> runs;
  uint64_t lcn = 0;
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t h = b[i];
    if (h == 0) break;
    const size_t len_size = h & 0x0F, off_size = h >> 4;
    // More than 8 bytes would not fit the 64-bit values, and a run cut off by the end of the bytes
    // is dropped whole.
    if (len_size < 1 || len_size > 8 || off_size > 8 || b.size() - i < 1 + len_size + off_size)
      break;
    uint64_t clusters = 0;
    for (size_t k = 0; k < len_size; ++k) clusters |= uint64_t{b[i + 1 + k]} << (8 * k);
    Extent e;
    e.clusters = clusters;
    // A hole has no delta and leaves lcn alone, so the next delta counts from the last allocated
    // run.
    if (off_size == 0) {
      e.allocated = false;
    } else {
      uint64_t delta = 0;
      for (size_t k = 0; k < off_size; ++k) delta |= uint64_t{b[i + 1 + len_size + k]} << (8 * k);
      // The delta is signed: a single byte F0 means 16 clusters back, so the top bit is spread
      // over the upper bytes. With 8 bytes nothing is left to fill, and a shift by 64 would be
      // undefined.
      if (off_size < 8 && (b[i + len_size + off_size] & 0x80))
        delta |= ~uint64_t{0} << (8 * off_size);
      lcn += delta;  // wraps like the signed addition it stands for
      e.allocated = true;
      e.lcn = lcn;
    }
    runs.push_back(e);
    i += 1 + len_size + off_size;
  }
  return runs;
}

std::vector<Extent> decode_run_list(std::vector<RunList> lists) {
  // Stable, so that of two lists with the same start the one given first is kept and the other
  // dropped, provided the first covers any clusters.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const RunList& a, const RunList& b) { return a.start_vcn < b.start_vcn; });
  std::vector<Extent> out;
  uint64_t expected = 0;
  for (const RunList& l : lists) {
    if (l.start_vcn < expected) continue;
    // Lists at VCN 0 with 8 clusters and at VCN 12 get a hole of 4 between them, so that a
    // position in the result stays a position in the stream.
    if (l.start_vcn > expected) {
      out.push_back(Extent{false, 0, l.start_vcn - expected});
      expected = l.start_vcn;
    }
    for (const Extent& e : l.runs) {
      out.push_back(e);
      expected += e.clusters;
    }
  }
  return out;
}

std::string_view fixup_text(FixupResult r) {
  switch (r) {
    case FixupResult::Ok:
      return "";
    case FixupResult::NotRecord:
      return "not a FILE record";
    case FixupResult::BadArray:
      return "bad update sequence array";
    case FixupResult::Torn:
      return "torn record (fixup mismatch)";
  }
  return "";
}

// NTFS replaces the last two bytes of each stride with a check number and keeps the real bytes in
// the array. A 1024-byte record with 3 array entries has a stride of 512 and is checked at 510 and
// 1022. Run it once per read: a second run would compare the restored bytes with the number.
FixupResult apply_fixups(std::span<uint8_t> r, uint64_t sector_size, std::string_view magic) {
  if (r.size() < kRecordHeader || !has_magic(r, magic)) return FixupResult::NotRecord;
  const size_t off = le16(r, 4), count = le16(r, 6);
  if (count == 0) return FixupResult::BadArray;
  const uint64_t stride = count >= 2 ? r.size() / (count - 1) : sector_size;
  // Keeps the array and each stride's tail inside the record; a stride below 2 would put the first
  // tail before its start.
  if (r.size() < off + 2 * count || stride < 2 || stride * (count - 1) > r.size())
    return FixupResult::BadArray;
  const uint16_t usn = le16(r, off);
  // All tails are compared before any is changed, so a torn record is left as it was read.
  for (size_t i = 1; i < count; ++i)
    if (le16(r, i * stride - 2) != usn) return FixupResult::Torn;
  for (size_t i = 1; i < count; ++i) {
    r[i * stride - 2] = r[off + 2 * i];
    r[i * stride - 1] = r[off + 2 * i + 1];
  }
  return FixupResult::Ok;
}

// The attribute handed to `fn` is reused for the next one and its spans point into the record, so
// `fn` must copy what it wants to keep.
bool walk_attributes(std::span<const uint8_t> rec, void* ctx,
                     void (*fn)(void* ctx, const Attribute& a)) {
  if (rec.size() < kRecordHeader || !has_magic(rec, "FILE")) return false;
  size_t off = le16(rec, 0x14);
  // The record's own count of bytes in use bounds the walk, but never beyond the span.
  const size_t end = std::clamp<size_t>(le32(rec, 0x18), kRecordHeader, rec.size());
  Attribute a;
  while (off + kAttrHeader <= end) {
    const uint32_t type = le32(rec, off), len = le32(rec, off + 4);
    // The minimum length also guarantees that the walk moves forward.
    if (type == kAttrEnd || len < kAttrHeader || len > end - off) break;
    const std::span<const uint8_t> at = rec.subspan(off, len);
    // Moved on before the fields are read, so that the `continue` below cannot meet the same
    // attribute again.
    off += len;
    a = Attribute{};
    a.type = type;
    a.non_resident = at[8] != 0;
    a.flags = le16(at, 0x0C);
    const size_t name_len = at[9], name_off = le16(at, 0x0A);
    if (name_len && name_off + 2 * name_len <= len) a.name = utf16_at(at, name_off, name_len);
    if (a.non_resident) {
      if (len < kNonResidentHeader) continue;
      a.start_vcn = le64(at, 0x10);
      const size_t mp = le16(at, 0x20);
      a.compression_unit = le16(at, 0x22);
      a.allocated = le64(at, 0x28);
      a.data_size = le64(at, 0x30);
      a.initialized = le64(at, 0x38);
      if (len >= kCompressedHeader) a.compressed = le64(at, 0x40);
      // An offset at or past the attribute's end holds no runs; nothing beyond it is read.
      if (mp < len) a.mapping_pairs = at.subspan(mp);
    } else if (len >= 24) {
      const size_t vlen = le32(at, 0x10), voff = le16(at, 0x14);
      // The offset is tested first, as len - voff would otherwise wrap around.
      if (voff <= len && vlen <= len - voff) a.value = at.subspan(voff, vlen);
    }
    fn(ctx, a);
  }
  return true;
}

uint32_t filetime_to_unix(uint64_t units) {
  // Dividing first makes any 64-bit input fit the signed type; an unset time of 0 lands far below
  // 1970 and becomes 0.
  const int64_t s = static_cast<int64_t>(units / 10'000'000) - kFiletimeTo1970Seconds;
  if (s < 0) return 0;
  if (s > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(s);
}

// A field added to the struct must be reset here too, or it carries over from the previous record.
void FileRecordInfo::clear() {
  in_use = directory = extension = has_attribute_list = sizes_known = data_resident = false;
  attribute_list_resident = false;
  base_record = size = allocated = attribute_list_size = 0;
  mtime = attributes = 0;
  names.clear();
  run_lists.clear();
  attribute_list.clear();
  attribute_list_runs.clear();
}

bool parse_file_record(std::span<const uint8_t> rec, bool want_runs, FileRecordInfo& out) {
  out.clear();
  if (rec.size() < kRecordHeader || !has_magic(rec, "FILE")) return false;
  const uint16_t flags = le16(rec, 0x16);
  out.in_use = flags & 0x0001;
  out.directory = flags & 0x0002;
  // The upper 16 bits of a file reference are a sequence number: 0x0005000000000123 names record
  // 0x123. Only a base record has a reference of 0 here.
  const uint64_t base = le64(rec, 0x20);
  out.extension = base != 0;
  out.base_record = base & kRecordNumberMask;
  for_each_attribute(rec, [&](const Attribute& a) {
    if (!a.non_resident) {
      switch (a.type) {
        case kAttrStandardInfo:
          // 36 bytes reach the end of the attribute flags at 0x20.
          if (a.value.size() >= 36) {
            out.mtime = filetime_to_unix(le64(a.value, 8));
            out.attributes = le32(a.value, 0x20);
          }
          break;
        case kAttrList:
          out.has_attribute_list = true;
          if (want_runs) {
            out.attribute_list_resident = true;
            out.attribute_list.assign(a.value.begin(), a.value.end());
          }
          break;
        case kAttrFileName:
          // The fixed part must be there before its length byte at 0x40, counted in UTF-16 units,
          // can be read.
          if (a.value.size() >= kFileNameFixed &&
              a.value.size() >= kFileNameFixed + 2 * size_t{a.value[0x40]})
            out.names.push_back(FileName{le64(a.value, 0) & kRecordNumberMask, a.value[0x41],
                                         utf16_at(a.value, kFileNameFixed, a.value[0x40])});
          break;
        case kAttrData:
          // A named $DATA is an alternate stream and does not count towards the file's size.
          if (a.name.empty()) {
            out.sizes_known = true;
            out.data_resident = true;
            out.size = a.value.size();
          }
          break;
        default:
          break;
      }
      return;
    }
    if (a.type == kAttrData && a.name.empty()) {
      // A stream split over several attributes states its sizes only in the piece that starts at
      // VCN 0; the later pieces add runs alone.
      if (a.start_vcn == 0) {
        out.sizes_known = true;
        out.allocated = a.allocated;
        out.size = a.data_size;
        // Sparse files carry their real allocation in the compressed size even with a
        // compression unit of 0, as Windows writes them.
        if (a.compressed &&
            (a.compression_unit != 0 || (a.flags & (kAttrFlagCompressed | kAttrFlagSparse))))
          out.allocated = *a.compressed;
      }
      if (want_runs)
        out.run_lists.push_back(RunList{a.start_vcn, decode_mapping_pairs(a.mapping_pairs)});
    } else if (a.type == kAttrList) {
      out.has_attribute_list = true;
      if (want_runs) {
        // The list lies outside the record, so only its place and size are kept for the caller to
        // read.
        out.attribute_list_resident = false;
        out.attribute_list_size = a.data_size;
        out.attribute_list_runs = decode_mapping_pairs(a.mapping_pairs);
      }
    }
  });
  return true;
}

std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> b) {
  std::vector<AttributeListEntry> out;
  size_t i = 0;
  // i never passes b.size(), since each length was checked against the rest, so the subtraction
  // cannot wrap.
  while (b.size() - i >= kAttrListEntryFixed) {
    const std::span<const uint8_t> e = b.subspan(i);
    const size_t len = le16(e, 4);
    if (len < kAttrListEntryFixed || len > e.size()) break;
    out.push_back(
        AttributeListEntry{le32(e, 0), le64(e, 8), le64(e, 16) & kRecordNumberMask, e[6] != 0});
    i += len;
  }
  return out;
}

std::vector<IndexEntry> parse_index_entries(std::span<const uint8_t> h) {
  std::vector<IndexEntry> out;
  if (h.size() < 16) return out;
  const size_t first = le32(h, 0);
  // Both offsets count from the index header, and the stated end is cut to the bytes at hand.
  const size_t total = std::min<size_t>(le32(h, 4), h.size());
  size_t i = first;
  while (i + 16 <= total) {
    const std::span<const uint8_t> e = h.subspan(i, total - i);
    const size_t len = le16(e, 8), key_len = le16(e, 10);
    const uint16_t flags = le16(e, 12);
    if (len < 16 || len > e.size()) break;
    IndexEntry ie;
    // The child's VCN takes the entry's last 8 bytes, which must lie after the 16-byte entry
    // header.
    if ((flags & 1) && len >= 24) ie.child_vcn = le64(e, len - 8);
    const bool last = flags & 2;
    if (!last && key_len >= kFileNameFixed && 16 + key_len <= len) {
      const std::span<const uint8_t> k = e.subspan(16, key_len);
      const size_t units = k[0x40];
      if (k.size() >= kFileNameFixed + 2 * units) {
        ie.record = le64(e, 0) & kRecordNumberMask;
        ie.name = FileName{le64(k, 0) & kRecordNumberMask, k[0x41], utf16_at(k, 0x42, units)};
        out.push_back(std::move(ie));
      }
    } else if (last) {
      // The end entry has no key but may lead to the names that sort after all others in this
      // node. It is handed on with an empty name, which callers must not take for a file.
      if (ie.child_vcn) out.push_back(std::move(ie));
      break;
    }
    i += len;
  }
  return out;
}

// The reverse of decode_mapping_pairs: 24 clusters at LCN 22068 become 21 18 34 56 00.
std::vector<uint8_t> encode_mapping_pairs(const std::vector<Extent>& runs) {
  std::vector<uint8_t> out;
  auto bytes_unsigned = [](uint64_t v) {
    // At least one length byte is written even for 0 clusters, so a run's header is never 0, which
    // would end the list.
    size_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
  };
  auto bytes_signed = [](int64_t v) {
    size_t n = 1;
    while (n < 8) {
      // The sign bit has to fit as well: 200 takes two bytes, because a single C8 would be read
      // back as -56.
      const int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
      if (v >= lo && v <= hi) break;
      ++n;
    }
    return n;
  };
  uint64_t lcn = 0;
  for (const Extent& e : runs) {
    const size_t ls = bytes_unsigned(e.clusters);
    size_t os = 0;
    int64_t delta = 0;
    if (e.allocated) {
      // Relative to the last allocated run, as the decoder counts it; the unsigned difference
      // wraps and becomes negative for a run further back.
      delta = static_cast<int64_t>(e.lcn - lcn);
      os = bytes_signed(delta);
      lcn = e.lcn;
    }
    out.push_back(static_cast<uint8_t>(ls | (os << 4)));
    for (size_t k = 0; k < ls; ++k) out.push_back(static_cast<uint8_t>(e.clusters >> (8 * k)));
    for (size_t k = 0; k < os; ++k)
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * k)));
  }
  out.push_back(0);
  return out;
}

}  // namespace kv::os::ntfs
