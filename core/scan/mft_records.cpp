// Reading every record of $MFT with several threads and condensing them into one table.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/os/sys.h"
#include "core/scan/mft.h"

namespace kv {
namespace {

namespace ntfs = os::ntfs;

// Reads every allocated piece of $MFT with several threads and condenses the records into one
// table indexed by record number. The extents are cut into pieces, readers claim pieces from a
// shared counter and parse each into a table of its own, and the merge runs once all readers have
// ended. The merge settles what a single piece cannot know: sizes and names held in extension
// records whose base record may lie elsewhere. Names stay in one pool per piece and are passed
// around as references, so pools must keep the order of the pieces.
constexpr uint64_t kMaxPieces = 65535;
constexpr unsigned kMaxReaders = 32;
constexpr uint8_t kDosNamespace = 2;

// A plain cast would wrap a large number onto a real record: 0x100000005 would become 5. Such
// numbers become kNoRecord instead.
uint32_t record32(uint64_t r) { return r > 0xFFFFFFFEull ? kNoRecord : static_cast<uint32_t>(r); }

// The lower rank is preferred. Namespaces 1 and 3 tie, so their input order decides between them.
int name_rank(uint8_t ns) {
  if (ns == 1 || ns == 3) return 0;
  if (ns == 0) return 1;
  return 2;
}

// A file kept inside its record owns no cluster, yet the mount reports its bytes in whole
// 512-byte blocks (ntfs-3g's st_blocks), and du and the walk count those; both scans give it.
constexpr uint64_t kStatBlock = 512;
// A resident file of 700 bytes gives (700 + 511) / 512 * 512 = 1024; an empty one stays 0.
uint64_t allocated_of(const ntfs::FileRecordInfo& info) {
  if (!info.data_resident) return info.allocated;
  return (info.size + kStatBlock - 1) / kStatBlock * kStatBlock;
}

// Appends a name to the pool; its reference, or the empty name when the pool cannot address it.
NameRef append_name(std::string& pool, std::string_view text, uint16_t piece) {
  // A reference has 32 bits for the offset and 16 for the length. The 0 returned here has length
  // 0, which the merge and the children index take as "no name" for a record's own entry.
  if (pool.size() > 0xFFFFFFFFull - text.size() || text.size() > 0xFFFF) return 0;
  const NameRef ref =
      make_name_ref(static_cast<uint32_t>(pool.size()), piece, static_cast<uint16_t>(text.size()));
  pool.append(text);
  return ref;
}

// State shared by the readers. The references must outlive the threads, `total` and the size of
// `tables` are fixed before they start, and `mutex` guards the storing of finished tables.
struct SharedRead {
  const MftVolume& volume;
  const std::vector<MftPiece>& pieces;
  uint64_t total = 0;
  const MftProgress& progress;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::mutex mutex;
  std::vector<PieceTable> tables;
};

// Each reader has its own volume handle and buffer, and works until the pieces run out (nullopt)
// or something fails (the message). A failure ends this reader only; the others carry on with the
// remaining pieces.
std::optional<std::string> reader_thread(SharedRead& s) {
  auto raw = os::RawVolume::open(s.volume.device, true);
  if (!raw) return mft_open_error(s.volume.drive, raw.error());
  uint64_t longest = 0;
  for (const MftPiece& p : s.pieces) longest = std::max(longest, p.length);
  os::AlignedBuffer buffer(static_cast<size_t>(longest + 2 * raw->alignment()));
  std::vector<uint8_t> work;
  for (;;) {
    // The atomic increment hands each index to exactly one reader, so no piece is parsed twice.
    const uint64_t i = s.next.fetch_add(1);
    if (i >= s.pieces.size()) return std::nullopt;
    const MftPiece& p = s.pieces[i];
    auto bytes = raw->read(p.offset, static_cast<size_t>(p.length), buffer);
    if (!bytes)
      return translate("mft.readAt",
                       {{"pos", std::to_string(p.offset)}, {"e", bytes.error().text}});
    // fetch_add returns the old value, so this piece's length is added again. Another reader may
    // report in between, so the callback can see a smaller figure after a larger one.
    const uint64_t done = s.done.fetch_add(p.length) + p.length;
    if (s.progress) s.progress(done, s.total);
    // Fixups are undone in place, in the reader's own buffer.
    PieceTable t = parse_piece(*bytes, p.first_record, s.volume.record_size, s.volume.sector_size,
                               static_cast<uint16_t>(i));
    // Parsing is finished by now; the lock covers only the move into the slot, whose index is the
    // piece number and not the order of completion.
    std::lock_guard g(s.mutex);
    s.tables[i] = std::move(t);
  }
}

}  // namespace

// The view points into `pools` and lasts only as long as they stay unchanged. The offset is
// checked before the subtraction, which therefore cannot wrap.
std::string_view RecordTable::name(NameRef ref) const {
  const uint64_t piece = (ref >> 32) & 0xFFFF, off = ref & 0xFFFFFFFF, len = ref >> 48;
  if (piece >= pools.size()) return {};
  const std::string& p = pools[piece];
  if (off > p.size() || len > p.size() - off) return {};
  return std::string_view(p).substr(off, len);
}

// With 4096-byte clusters, 1024-byte records and a valid length of 10240, extents of 2 clusters at
// LCN 100 and 1 at LCN 50 give records 0-7 at byte 409600 and records 8-9 at byte 204800, so 10
// records in all.
PieceSplit split_into_pieces(const std::vector<ntfs::Extent>& extents, uint64_t cluster_size,
                             uint64_t record_size, uint64_t valid_length, uint64_t piece_bytes) {
  PieceSplit s;
  const uint64_t span = record_size * std::max<uint64_t>(1, piece_bytes / record_size);
  uint64_t position = 0;
  for (const ntfs::Extent& e : extents) {
    const uint64_t bytes = e.clusters * cluster_size;
    if (e.allocated) {
      // Past the valid length nothing is usable; the test keeps the unsigned subtraction from
      // wrapping.
      uint64_t usable = std::min(bytes, valid_length > position ? valid_length - position : 0);
      if (usable >= record_size) {
        usable = usable / record_size * record_size;
        for (uint64_t t = 0; t < usable; t += span)
          s.pieces.push_back(MftPiece{e.lcn * cluster_size + t, std::min(span, usable - t),
                                      (position + t) / record_size});
      }
    }
    // Extents without clusters yield no piece but still advance the position, otherwise all later
    // record numbers would shift.
    position += bytes;
  }
  s.records = std::min(valid_length, position) / record_size;
  return s;
}

// For "PROGRA~1" (namespace 2) and "Program Files" (namespace 1) in one folder, the sort puts the
// long name first and the alias is then dropped. An alias with no kept name in its folder
// survives, and so do two different long names in the same folder.
std::vector<size_t> choose_names(std::span<const NameCandidate> c) {
  std::vector<size_t> order(c.size());
  for (size_t i = 0; i < c.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return name_rank(c[a].name_space) < name_rank(c[b].name_space);
  });
  std::vector<size_t> kept;
  for (size_t i : order) {
    bool drop = false;
    for (size_t k : kept)
      if (c[k].parent == c[i].parent &&
          (c[i].name_space == kDosNamespace || c[k].text == c[i].text)) {
        drop = true;
        break;
      }
    if (!drop) kept.push_back(i);
  }
  return kept;
}

PieceTable parse_piece(std::span<uint8_t> bytes, uint64_t first_record, uint64_t record_size,
                       uint64_t sector_size, uint16_t piece_index) {
  PieceTable t;
  t.first_record = first_record;
  const size_t slots = static_cast<size_t>(bytes.size() / record_size);
  t.entries.assign(slots, RecordEntry{});
  ntfs::FileRecordInfo info;
  std::vector<std::string> texts;
  std::vector<NameCandidate> cands;
  for (size_t k = 0; k < slots; ++k) {
    std::span<uint8_t> rec = bytes.subspan(k * record_size, record_size);
    // Fixups come first because the parser needs the restored sector ends. A record skipped here
    // leaves a blank entry, so slot k still stands for record first_record + k.
    if (ntfs::apply_fixups(rec, sector_size) != ntfs::FixupResult::Ok) continue;
    if (!ntfs::parse_file_record(rec, false, info) || !info.in_use) continue;
    RecordEntry& e = t.entries[k];
    e.flags = kRecInUse | (info.directory ? kRecDirectory : 0) |
              (info.sizes_known ? kRecSizesKnown : 0) | (info.extension ? kRecExtension : 0);
    // The candidates below hold views into `texts`, so it must not change again until this
    // record's names are chosen.
    texts.resize(info.names.size());
    for (size_t i = 0; i < info.names.size(); ++i) {
      texts[i].clear();
      utf16_to_wtf8(info.names[i].name, texts[i]);
    }
    // The base record may be in another piece, so sizes and names are only noted here for the
    // merge. The entry itself keeps just its flags.
    if (info.extension) {
      t.extensions.push_back(ExtensionItem{record32(info.base_record), info.size,
                                           allocated_of(info), info.sizes_known});
      for (size_t i = 0; i < info.names.size(); ++i)
        t.extra_names.push_back(
            ExtraName{append_name(t.pool, texts[i], piece_index), record32(info.base_record),
                      record32(info.names[i].parent), info.names[i].name_space});
      continue;
    }
    e.size = info.size;
    e.allocated = allocated_of(info);
    e.mtime = info.mtime;
    e.attributes = info.attributes;
    e.parent = kNoRecord;
    cands.clear();
    for (size_t i = 0; i < info.names.size(); ++i)
      cands.push_back(NameCandidate{info.names[i].parent, info.names[i].name_space, texts[i]});
    const std::vector<size_t> kept = choose_names(cands);
    for (size_t n = 0; n < kept.size(); ++n) {
      const ntfs::FileName& fn = info.names[kept[n]];
      const NameRef ref = append_name(t.pool, texts[kept[n]], piece_index);
      // The first kept name becomes the record's own; further ones are hard links, stored with
      // this record as owner.
      if (n == 0) {
        e.name = ref;
        e.parent = record32(fn.parent);
        e.name_space = fn.name_space;
      } else {
        t.extra_names.push_back(
            ExtraName{ref, record32(first_record + k), record32(fn.parent), fn.name_space});
      }
    }
  }
  return t;
}

RecordTable merge_piece_tables(std::vector<PieceTable> pieces, uint64_t records) {
  RecordTable r;
  r.records = records;
  r.entries.assign(static_cast<size_t>(records), RecordEntry{});
  std::vector<ExtraName> extra;
  std::vector<ExtensionItem> ext;
  for (PieceTable& p : pieces) {
    for (size_t k = 0; k < p.entries.size(); ++k) {
      const uint64_t rec = p.first_record + k;
      if (rec >= records) break;
      r.entries[static_cast<size_t>(rec)] = p.entries[k];
    }
    // The position in `pools` must equal the piece index inside each NameRef, so the pieces have
    // to arrive in index order.
    r.pools.push_back(std::move(p.pool));
    extra.insert(extra.end(), p.extra_names.begin(), p.extra_names.end());
    ext.insert(ext.end(), p.extensions.begin(), p.extensions.end());
  }
  for (const ExtensionItem& it : ext) {
    // Sizes the base record already knew are kept, and of several extension items the first with
    // known sizes wins, since it sets the flag tested below.
    if (it.base >= records || !it.sizes_known) continue;
    RecordEntry& e = r.entries[it.base];
    if (!e.in_use_base() || (e.flags & kRecSizesKnown)) continue;
    e.size = it.size;
    e.allocated = it.allocated;
    e.flags |= kRecSizesKnown;
  }
  // Brings all names of one owner together for the loop below; being stable, it keeps the piece
  // order among them.
  std::stable_sort(extra.begin(), extra.end(),
                   [](const ExtraName& a, const ExtraName& b) { return a.owner < b.owner; });
  std::vector<NameCandidate> cands;
  std::vector<NameRef> refs;
  std::vector<uint8_t> spaces;
  for (size_t i = 0; i < extra.size();) {
    size_t j = i;
    while (j < extra.size() && extra[j].owner == extra[i].owner) ++j;
    const uint32_t owner = extra[i].owner;
    if (owner < records && r.entries[owner].in_use_base()) {
      RecordEntry& e = r.entries[owner];
      cands.clear();
      refs.clear();
      std::vector<uint32_t> parents;
      // The record's own name competes again, listed first so that it wins ties. If the base held
      // only a DOS alias and an extension the long name for the same folder, the long name takes
      // over and the alias goes.
      if ((e.name >> 48) != 0) {
        cands.push_back(NameCandidate{e.parent, e.name_space, r.name(e.name)});
        refs.push_back(e.name);
      }
      for (size_t k = i; k < j; ++k) {
        cands.push_back(NameCandidate{extra[k].parent, extra[k].name_space, r.name(extra[k].name)});
        refs.push_back(extra[k].name);
      }
      const std::vector<size_t> kept = choose_names(cands);
      for (size_t n = 0; n < kept.size(); ++n) {
        const NameCandidate& c = cands[kept[n]];
        const uint32_t parent = static_cast<uint32_t>(c.parent);
        if (n == 0) {
          e.name = refs[kept[n]];
          e.parent = parent;
          e.name_space = c.name_space;
        } else {
          r.extra_names.push_back(ExtraName{refs[kept[n]], owner, parent, c.name_space});
        }
      }
    }
    i = j;
  }
  return r;
}

// Eight threads for 3 pieces give 3 readers; no pieces at all still give one.
unsigned mft_reader_count(unsigned threads, size_t pieces) {
  if (threads == 0) return 1;
  return static_cast<unsigned>(
      std::min<uint64_t>({threads, std::max<uint64_t>(1, pieces), kMaxReaders}));
}

std::expected<MftRead, std::string> read_mft_records(const MftVolume& v, unsigned threads,
                                                     unsigned piece_mib,
                                                     const MftProgress& progress) {
  const uint64_t piece_bytes = uint64_t{std::max(1u, piece_mib)} * 1048576;
  PieceSplit split =
      split_into_pieces(v.extents, v.cluster_size, v.record_size, v.valid_length, piece_bytes);
  // The piece index has to fit the 16 bits a NameRef keeps for it.
  if (split.pieces.size() >= kMaxPieces) return std::unexpected(translate("mft.fragmented"));
  SharedRead s{v, split.pieces, 0, progress, {}, {}, {}, {}};
  for (const MftPiece& p : split.pieces) s.total += p.length;
  // Pools are addressed by piece index, and pieces run in ascending record order.
  s.tables.resize(split.pieces.size());
  const unsigned readers = mft_reader_count(threads, split.pieces.size());
  std::vector<std::optional<std::string>> outcome(readers);
  {
    // The jthreads join when this block ends, so outcomes and tables are read only after the last
    // reader has finished.
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < readers; ++i)
      pool.emplace_back([&, i] {
        // An exception leaving a thread function would terminate the whole process.
        try {
          outcome[i] = reader_thread(s);
        } catch (...) {
          outcome[i] = "reader thread panicked";
        }
      });
  }
  for (const auto& o : outcome)
    if (o) return std::unexpected(*o);
  MftRead out;
  out.table = merge_piece_tables(std::move(s.tables), split.records);
  // Extension records are counted too, as they also carry the in-use flag.
  for (const RecordEntry& e : out.table.entries)
    if (e.flags & kRecInUse) ++out.in_use;
  out.bytes_read = s.done.load();
  return out;
}

unsigned mft_scan_readers() {
  const unsigned n = os::cpu_count();
  if (n == 0) return 4;
  return std::clamp(n, 2u, 8u);
}

}  // namespace kv
