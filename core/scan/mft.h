// The fast scan of a local NTFS volume: its master file table is located, read in large pieces
// by several threads, condensed into one table of records, and turned into the tree of the scan
// root without listing a single folder.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"
#include "core/os/ntfs_format.h"
#include "core/os/ntfs_volume.h"

namespace kv {

struct MftVolume {
  std::string drive;              // the mount point, as messages name the drive
  std::string device;             // what the readers open
  std::string volume_root = "/";  // the folder of the volume the mount point shows
  uint64_t sector_size = 0;
  uint64_t cluster_size = 0;
  uint64_t record_size = 0;
  uint64_t valid_length = 0;
  uint64_t total_clusters = 0;
  std::vector<os::ntfs::Extent> extents;  // $MFT in VCN order from 0, without gaps
};

// The volume of the NTFS mount holding `path`, its pending writes flushed first.
std::expected<MftVolume, std::string> open_mft(const std::string& path);
// The same for a device or image file read directly; `drive` names it in messages.
std::expected<MftVolume, std::string> open_mft_device(const std::string& device,
                                                      const std::string& drive);

// "mft.cantOpen" with the reason of the failed open.
std::string mft_open_error(const std::string& drive, const os::OsError& e);

// A name in the pools: offset in the low 32 bits, pool (piece) index in bits 32-47, length in
// bytes in bits 48-63.
using NameRef = uint64_t;
inline NameRef make_name_ref(uint32_t offset, uint16_t piece, uint16_t length) {
  return uint64_t{offset} | (uint64_t{piece} << 32) | (uint64_t{length} << 48);
}

inline constexpr uint8_t kRecInUse = 0x01;
inline constexpr uint8_t kRecDirectory = 0x02;
inline constexpr uint8_t kRecSizesKnown = 0x40;
inline constexpr uint8_t kRecExtension = 0x80;
inline constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

struct RecordEntry {
  uint64_t size = 0;
  uint64_t allocated = 0;
  NameRef name = 0;
  uint32_t parent = kNoRecord;
  uint32_t mtime = 0;
  uint32_t attributes = 0;
  uint8_t flags = 0;
  uint8_t name_space = 0;
  bool in_use_base() const { return (flags & kRecInUse) && !(flags & kRecExtension); }
};

struct ExtraName {
  NameRef name = 0;
  uint32_t owner = 0;
  uint32_t parent = 0;
  uint8_t name_space = 0;
};

struct ExtensionItem {
  uint32_t base = 0;
  uint64_t size = 0;
  uint64_t allocated = 0;
  bool sizes_known = false;
};

struct PieceTable {
  uint64_t first_record = 0;
  std::vector<RecordEntry> entries;
  std::string pool;
  std::vector<ExtraName> extra_names;
  std::vector<ExtensionItem> extensions;
};

struct RecordTable {
  uint64_t records = 0;
  std::vector<RecordEntry> entries;
  std::vector<std::string> pools;
  std::vector<ExtraName> extra_names;  // grouped by owner, ascending
  // The name's bytes, or empty when the reference lies outside the pools.
  std::string_view name(NameRef ref) const;
};

struct MftPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t first_record = 0;
};
struct PieceSplit {
  std::vector<MftPiece> pieces;
  uint64_t records = 0;
};
PieceSplit split_into_pieces(const std::vector<os::ntfs::Extent>& extents, uint64_t cluster_size,
                             uint64_t record_size, uint64_t valid_length, uint64_t piece_bytes);

// One name as the choice sees it: its folder, namespace and WTF-8 text.
struct NameCandidate {
  uint64_t parent = 0;
  uint8_t name_space = 0;
  std::string_view text;
};
// Indices of the kept candidates, the record's own name first: long names before POSIX before
// DOS, and a DOS alias or a repeated text in a folder that already has a kept name is dropped.
std::vector<size_t> choose_names(std::span<const NameCandidate> candidates);

// Parses the records of one piece (after reading; its fixups are undone in place).
PieceTable parse_piece(std::span<uint8_t> bytes, uint64_t first_record, uint64_t record_size,
                       uint64_t sector_size, uint16_t piece_index);
RecordTable merge_piece_tables(std::vector<PieceTable> pieces, uint64_t records);

// Called from the reader threads, concurrently, with bytes read so far and bytes in all.
using MftProgress = std::function<void(uint64_t done, uint64_t total)>;

struct MftRead {
  RecordTable table;
  uint64_t in_use = 0;
  uint64_t bytes_read = 0;
};
std::expected<MftRead, std::string> read_mft_records(const MftVolume& volume, unsigned threads,
                                                     unsigned piece_mib,
                                                     const MftProgress& progress);
// The number of readers a read starts for that many pieces.
unsigned mft_reader_count(unsigned threads, size_t pieces);

struct ChildrenIndex {
  std::vector<uint32_t> offsets;  // records + 1 entries
  std::vector<uint32_t> child_records;
  std::vector<NameRef> child_names;
};
ChildrenIndex build_children_index(const RecordTable& table);

// The record of the folder reached from the root folder through `parts`: at each step a child
// whose name is exactly the part, else the first whose lower-cased name matches.
std::optional<uint64_t> find_root_record(const RecordTable& table, const ChildrenIndex& index,
                                         const std::vector<std::string>& parts);

// The tree below `root_record`, not yet finalized; every folder record is opened once.
Tree build_tree_from_mft(const RecordTable& table, const ChildrenIndex& index, uint64_t root_record,
                         const std::string& display);

struct MftScanResult {
  Tree tree;  // finalized
  uint64_t records = 0;
  uint64_t bytes_read = 0;
};
// The scan of `root`, a folder on a local NTFS mount. Never looks at a cancel flag.
std::expected<MftScanResult, std::string> mft_scan(const std::string& root, unsigned threads,
                                                   unsigned piece_mib, const MftProgress& progress);
// The same from an opened volume, with the path of the root below the volume's root folder.
std::expected<MftScanResult, std::string> mft_scan_volume(const MftVolume& volume,
                                                          const std::string& display,
                                                          const std::vector<std::string>& parts,
                                                          unsigned threads, unsigned piece_mib,
                                                          const MftProgress& progress);

// The reader count of the scan: the processors clamped to 2..8, 4 when unknown.
unsigned mft_scan_readers();

}  // namespace kv
