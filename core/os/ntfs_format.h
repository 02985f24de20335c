// The NTFS on-disk structures as NTFS publishes them: the boot sector, FILE record segments with
// their update sequence arrays, attribute records, mapping pairs, attribute lists and index
// entries. Pure byte parsing, shared by the file-table scan and the change-journal reader; every
// integer is little-endian and every offset counts from the start of the structure named.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::os::ntfs {

inline constexpr uint32_t kAttrStandardInfo = 0x10;
inline constexpr uint32_t kAttrList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;

inline constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;
inline constexpr uint64_t kRootFolderRecord = 5;
inline constexpr uint64_t kExtendRecord = 11;

uint16_t le16(std::span<const uint8_t> b, size_t at);
uint32_t le32(std::span<const uint8_t> b, size_t at);
uint64_t le64(std::span<const uint8_t> b, size_t at);

// The geometry the boot sector states, as the file system's volume-data query would answer it.
struct BootSector {
  uint64_t bytes_per_sector = 0;
  uint64_t bytes_per_cluster = 0;
  uint64_t bytes_per_record = 0;
  uint64_t total_sectors = 0;
  uint64_t mft_start_lcn = 0;
  uint64_t serial = 0;
};
// None unless the OEM field holds "NTFS    "; the values are taken as written, unchecked.
std::optional<BootSector> parse_boot_sector(std::span<const uint8_t> sector);

// One stretch of a stream: `clusters` clusters from `lcn`, or a hole with no clusters on disk.
struct Extent {
  bool allocated = false;
  uint64_t lcn = 0;
  uint64_t clusters = 0;
  bool operator==(const Extent&) const = default;
};
struct RunList {
  uint64_t start_vcn = 0;
  std::vector<Extent> runs;
};

// Runs decoded until a zero header, a malformed header or the end of the bytes.
std::vector<Extent> decode_mapping_pairs(std::span<const uint8_t> bytes);
// The run lists placed in VCN order from VCN 0: a list starting below the VCN already covered
// is dropped, a gap before a list becomes a hole.
std::vector<Extent> decode_run_list(std::vector<RunList> lists);

enum class FixupResult { Ok, NotRecord, BadArray, Torn };
// The text a failed check is reported with.
std::string_view fixup_text(FixupResult r);
// Checks and undoes the update sequence array of a record whose signature is `magic` ("FILE" or
// "INDX"); the stride is the record's length over the array's entries, else the sector size.
FixupResult apply_fixups(std::span<uint8_t> record, uint64_t sector_size,
                         std::string_view magic = "FILE");

// One attribute record, its fields bounded by the attribute's own length.
struct Attribute {
  uint32_t type = 0;
  bool non_resident = false;
  uint16_t flags = 0;
  std::u16string name;
  std::span<const uint8_t> value;  // resident value; empty when it would pass the attribute's end
  uint64_t start_vcn = 0;
  uint16_t compression_unit = 0;
  uint64_t allocated = 0;
  uint64_t data_size = 0;
  uint64_t initialized = 0;
  std::optional<uint64_t> compressed;  // present when the header is long enough to hold it
  // Empty when the offset lies at or past the attribute's end.
  std::span<const uint8_t> mapping_pairs;
};

// Calls `fn` for each attribute of a FILE record (after its fixups) in record order; stops at the
// end marker, at a length below 16 or past the bytes in use. Non-resident headers shorter than 64
// bytes are skipped. Answers false when the bytes are no FILE record.
template <class Fn>
bool for_each_attribute(std::span<const uint8_t> record, Fn&& fn);
bool walk_attributes(std::span<const uint8_t> record, void* ctx,
                     void (*fn)(void* ctx, const Attribute& a));

struct FileName {
  uint64_t parent = 0;  // record number, low 48 bits
  uint8_t name_space = 0;
  std::u16string name;
};

// What a FILE record says about the file it describes; reused from record to record.
struct FileRecordInfo {
  bool in_use = false;
  bool directory = false;
  bool extension = false;
  uint64_t base_record = 0;
  bool has_attribute_list = false;
  bool sizes_known = false;
  bool data_resident = false;  // the unnamed $DATA lies inside the record
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint32_t mtime = 0;  // seconds since 1970, clamped to u32
  uint32_t attributes = 0;
  std::vector<FileName> names;
  // Only when runs are asked for:
  std::vector<RunList> run_lists;  // every unnamed non-resident $DATA attribute
  bool attribute_list_resident = false;
  std::string attribute_list;               // a resident list's value
  std::vector<Extent> attribute_list_runs;  // a non-resident list's runs
  uint64_t attribute_list_size = 0;
  void clear();
};

// False when the bytes are no FILE record. `out` is cleared first, keeping its storage.
bool parse_file_record(std::span<const uint8_t> record, bool want_runs, FileRecordInfo& out);

// 100-nanosecond units since 1601 to whole seconds since 1970, clamped to 0..u32 max.
uint32_t filetime_to_unix(uint64_t units);

struct AttributeListEntry {
  uint32_t type = 0;
  uint64_t start_vcn = 0;
  uint64_t record = 0;
  bool named = false;
};
std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> bytes);

// One entry of a folder index whose key is a $FILE_NAME.
struct IndexEntry {
  uint64_t record = 0;
  FileName name;
  std::optional<uint64_t> child_vcn;  // the index block below this entry
};
// Entries of an index node: `header` starts at the node's index header (0x10 into an $INDEX_ROOT
// value, 0x18 into an INDX block after its fixups).
std::vector<IndexEntry> parse_index_entries(std::span<const uint8_t> header);

// Encodes runs as mapping pairs (used by the tests' damaged records and by fixture tools).
std::vector<uint8_t> encode_mapping_pairs(const std::vector<Extent>& runs);

template <class Fn>
bool for_each_attribute(std::span<const uint8_t> record, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return walk_attributes(record, &fn,
                         [](void* ctx, const Attribute& a) { (*static_cast<F*>(ctx))(a); });
}

}  // namespace kv::os::ntfs
