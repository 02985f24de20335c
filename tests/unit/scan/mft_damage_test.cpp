// Damaged and hand-made records: the parsers, the name choice and the build answer with a
// message or a tree, never with a crash or a build that grows without end.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "core/frame/i18n.h"
#include "core/os/ntfs_format.h"
#include "core/os/ntfs_mft.h"
#include "core/scan/mft.h"
#include "unit/scan/mft_image_fixture.h"

namespace kv {
namespace {

namespace ntfs = os::ntfs;
using Bytes = std::vector<uint8_t>;

// NTFS stores its numbers little-endian, so the low byte goes first whatever the host's order. The
// write is unchecked: `at + 1` must lie inside `b`, and the wider writers below inherit that rule.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Writes the update sequence array of a record whose fixups were undone.
void protect(Bytes& r) {
  // The count covers the sequence number itself plus one saved word per stride, so 1,024 bytes
  // with a count of 3 give 1024 / 2 = 512-byte strides. A count of 1 would divide by zero, so
  // callers with damaged headers must check it first.
  const size_t off = ntfs::le16(r, 4), count = ntfs::le16(r, 6);
  const uint16_t usn = static_cast<uint16_t>(ntfs::le16(r, off) + 1);
  put16(r, off, usn);
  const size_t stride = r.size() / (count - 1);
  for (size_t i = 1; i < count; ++i) {
    // The real last two bytes of the stride are saved before the sequence number overwrites them.
    // The other order would lose them and apply_fixups would put back the wrong data.
    r[off + 2 * i] = r[i * stride - 2];
    r[off + 2 * i + 1] = r[i * stride - 1];
    put16(r, i * stride - 2, usn);
  }
}

// A 1,024-byte FILE record with the given attributes (each a full attribute record).
Bytes file_record(const std::vector<Bytes>& attrs, uint16_t flags = 1, uint64_t base = 0) {
  Bytes r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  // The update sequence array sits at 0x30 with 3 words, ending at 0x36, so the first attribute
  // can start at 0x38, aligned to 8. Nothing here calls protect: a record with zero bytes at its
  // sector ends still matches its zero sequence number.
  put16(r, 4, 0x30);
  put16(r, 6, 3);
  put16(r, 0x14, 0x38);
  put16(r, 0x16, flags);
  put64(r, 0x20, base);
  size_t at = 0x38;
  for (const Bytes& a : attrs) {
    // The copy has no bounds check. The attributes and the 8 bytes counted for the end marker must
    // fit between 0x38 and 1,024.
    std::memcpy(r.data() + at, a.data(), a.size());
    at += a.size();
  }
  put32(r, at, ntfs::kAttrEnd);
  put32(r, 0x18, static_cast<uint32_t>(at + 8));
  return r;
}

// Builds a 24-byte header followed by the value, padded to a multiple of 8 so that the next
// attribute stays aligned. A 100-byte value is padded to 104 and gives a 128-byte attribute, while
// the length at 0x10 stays 100.
Bytes resident(uint32_t type, const Bytes& value) {
  Bytes a(24 + (value.size() + 7) / 8 * 8, 0);
  put32(a, 0, type);
  put32(a, 4, static_cast<uint32_t>(a.size()));
  put32(a, 0x10, static_cast<uint32_t>(value.size()));
  put16(a, 0x14, 24);
  std::copy(value.begin(), value.end(), a.begin() + 24);
  return a;
}

// The name's length is one byte and counts UTF-16 units, so names must stay within 255 units. `ns`
// is the NTFS name space: 0 POSIX, 1 Win32, 2 DOS, 3 both Win32 and DOS.
Bytes file_name(uint64_t parent, uint8_t ns, const std::u16string& name) {
  Bytes v(0x42 + 2 * name.size(), 0);
  put64(v, 0, parent);
  v[0x40] = static_cast<uint8_t>(name.size());
  v[0x41] = ns;
  for (size_t i = 0; i < name.size(); ++i) put16(v, 0x42 + 2 * i, name[i]);
  return resident(ntfs::kAttrFileName, v);
}

// `mtime_units` is an NTFS time, in 100-nanosecond steps since 1601, not Unix seconds.
Bytes standard_info(uint64_t mtime_units, uint32_t attributes) {
  Bytes v(48, 0);
  put64(v, 8, mtime_units);
  put32(v, 0x20, attributes);
  return resident(ntfs::kAttrStandardInfo, v);
}

// A non-resident unnamed $DATA with the given header fields and mapping pairs.
Bytes non_resident_data(uint64_t alloc, uint64_t size, uint16_t flags, uint16_t unit,
                        uint64_t compressed, const Bytes& pairs, size_t pairs_at = 0x48) {
  Bytes a((0x48 + pairs.size() + 7) & ~size_t{7}, 0);
  put32(a, 0, ntfs::kAttrData);
  put32(a, 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  put16(a, 0x0C, flags);
  // `pairs_at` is only what the header claims. The pairs are copied to 0x48 whatever it says,
  // which lets a test point the parser past the attribute while the record stays well formed
  // otherwise.
  put16(a, 0x20, static_cast<uint16_t>(pairs_at));
  put16(a, 0x22, unit);
  put64(a, 0x28, alloc);
  put64(a, 0x30, size);
  put64(a, 0x38, size);
  put64(a, 0x40, compressed);
  std::memcpy(a.data() + 0x48, pairs.data(), pairs.size());
  return a;
}

TEST(NtfsFixups, CheckEveryStrideAndRefuseBrokenArrays) {
  struct Case {
    size_t size;
    uint16_t count;
    std::vector<size_t> checked;  // bytes that hold the sequence number before the fixup
  } cases[] = {{1024, 3, {510, 1022}}, {4096, 9, {510, 1022, 1534, 4094}}, {4096, 2, {4094}}};
  for (const Case& c : cases) {
    Bytes r(c.size, 0);
    std::memcpy(r.data(), "FILE", 4);
    put16(r, 4, 0x30);
    put16(r, 6, c.count);
    put16(r, 0x30, 0x1234);
    // The stride comes from the array's count, not from the 512 passed to apply_fixups. 4,096
    // bytes with a count of 9 are checked every 512 bytes, but with a count of 2 there is one
    // stride of 4,096 and only byte 4094 is compared.
    const size_t stride = c.size / (c.count - 1);
    for (size_t i = 1; i < c.count; ++i) {
      put16(r, i * stride - 2, 0x1234);
      // Each saved word is 0xA000 plus its index, so the check below can tell a restored sector
      // end from one still holding 0x1234.
      put16(r, 0x30 + 2 * i, static_cast<uint16_t>(0xA000 + i));
    }
    // The torn copy is made before the good record is fixed, because apply_fixups changes its
    // argument in place.
    Bytes torn = r;
    put16(torn, c.checked.back(), 0x9999);
    EXPECT_EQ(ntfs::apply_fixups(torn, 512), ntfs::FixupResult::Torn);
    ASSERT_EQ(ntfs::apply_fixups(r, 512), ntfs::FixupResult::Ok);
    for (size_t at : c.checked) EXPECT_EQ(ntfs::le16(r, at) & 0xF000, 0xA000) << at;
  }
  Bytes r = file_record({});
  protect(r);
  Bytes not_file = r, zero = r, past = r, tiny(40, 0);
  not_file[0] = 'X';
  put16(zero, 6, 0);
  // An array of 3 words at 1020 would end at 1026, two bytes past the record.
  put16(past, 4, 1020);
  EXPECT_EQ(ntfs::apply_fixups(not_file, 512), ntfs::FixupResult::NotRecord);
  EXPECT_EQ(ntfs::apply_fixups(tiny, 512), ntfs::FixupResult::NotRecord);
  EXPECT_EQ(ntfs::apply_fixups(zero, 512), ntfs::FixupResult::BadArray);
  EXPECT_EQ(ntfs::apply_fixups(past, 512), ntfs::FixupResult::BadArray);
  EXPECT_EQ(ntfs::fixup_text(ntfs::FixupResult::Torn), "torn record (fixup mismatch)");
}

TEST(NtfsMappingPairs, SignedDeltasHolesAndMalformedHeaders) {
  using E = ntfs::Extent;
  // In a pair's header byte the low nibble is the size of the length field and the high nibble the
  // size of the signed offset. 0x21 0x01 0xFF 0xFF after cluster 256 means one cluster at 256 - 1
  // = 255. An offset size of 0 is a hole, and the next offset still counts from the last real run:
  // 0x20 + 0x10 = 0x30.
  struct Case {
    Bytes bytes;
    std::vector<E> want;
  } cases[] = {
      {{0x21, 0x10, 0x00, 0x01, 0x21, 0x01, 0xFF, 0xFF, 0}, {{true, 256, 16}, {true, 255, 1}}},
      {{0x11, 0x04, 0x20, 0x01, 0x08, 0x11, 0x02, 0x10, 0},
       {{true, 0x20, 4}, {false, 0, 8}, {true, 0x30, 2}}},
      {{0x11, 0x04, 0x20, 0x09, 0x01}, {{true, 0x20, 4}}},  // length size 9 stops
      {{0x11, 0x04, 0x20, 0x31, 0x01}, {{true, 0x20, 4}}},  // cut short
      {{0x00, 0x11, 0x01, 0x01}, {}},
  };
  // A malformed pair ends the list but keeps the runs decoded before it, and a leading zero header
  // gives an empty list.
  for (const Case& c : cases) EXPECT_EQ(ntfs::decode_mapping_pairs(c.bytes), c.want);
  // The step from 1000 back to 10 needs a negative offset taken across the hole, and 70000
  // clusters need a three-byte length.
  const std::vector<E> runs{{true, 1000, 3}, {false, 0, 5}, {true, 10, 70000}};
  EXPECT_EQ(ntfs::decode_mapping_pairs(ntfs::encode_mapping_pairs(runs)), runs);
  // Lists out of order, overlapping and with a gap are placed from VCN 0 without gaps.
  const std::vector<E> placed =
      ntfs::decode_run_list({{10, {{true, 50, 5}}}, {0, {{true, 7, 4}}}, {2, {{true, 99, 9}}}});
  // Ordered by start, the list at 0 covers VCN 0 to 3. The list at 2 overlaps it and is dropped
  // whole, then VCN 4 to 9 becomes a hole of 6 before the list at 10.
  EXPECT_EQ(placed, (std::vector<E>{{true, 7, 4}, {false, 0, 6}, {true, 50, 5}}));
}

TEST(NtfsFileRecord, FieldsAndDamagedLengths) {
  // 946684800 is the start of 2000 in Unix time, and 11644473600 is the number of seconds from
  // 1601 to 1970. The factor turns seconds into 100-nanosecond units.
  const uint64_t y2000 = (946684800ull + 11644473600ull) * 10000000ull;
  const Bytes pairs{0x11, 0x04, 0x20, 0};
  struct Case {
    const char* what;
    Bytes rec;
    bool parses;
    uint64_t size, alloc;
    size_t names;
    size_t runs;
  };
  std::vector<Case> cases;
  // Data held inside the record has no clusters, so its allocation is 0 at this level. Rounding to
  // blocks happens later, in parse_piece.
  cases.push_back({"resident data and two names",
                   file_record({standard_info(y2000, 0x26), file_name(5, 2, u"LONGFI~1.TXT"),
                                file_name(5, 1, u"LongFileName.txt"),
                                resident(ntfs::kAttrData, Bytes(100, 7))}),
                   true, 100, 0, 2, 0});
  cases.push_back(
      {"sparse with compression unit 0 takes the compressed size",
       file_record({non_resident_data(10 << 20, 10 << 20, ntfs::kAttrFlagSparse, 0, 8192, pairs)}),
       true, 10 << 20, 8192, 0, 1});
  // The 999 in the compressed size field must be ignored, because no sparse flag is set.
  cases.push_back({"plain data takes the allocated size",
                   file_record({non_resident_data(16384, 16000, 0, 0, 999, pairs)}), true, 16000,
                   16384, 0, 1});
  // The sizes come from the header and survive the bad offset. A run list is still recorded, but
  // with no runs in it.
  cases.push_back({"mapping pairs offset past the attribute",
                   file_record({non_resident_data(4096, 4096, 0, 0, 0, pairs, 0x400)}), true, 4096,
                   4096, 0, 1});
  Bytes long_attr = file_record({standard_info(y2000, 0), file_name(5, 1, u"x")});
  // The walk stops at this attribute, so the name after it is never reached and the expected count
  // of names is 0.
  put32(long_attr, 0x38 + 4, 5000);  // the first attribute runs past the record
  cases.push_back({"attribute past the bytes in use", long_attr, true, 0, 0, 0, 0});
  Bytes in_use = file_record({file_name(5, 1, u"x")});
  put32(in_use, 0x18, 100000);  // bytes in use past the record
  cases.push_back({"bytes in use past the record", in_use, true, 0, 0, 1, 0});
  Bytes short_name = file_record({file_name(5, 1, u"abcdef")});
  // 0x38 is the first attribute, 24 its header and 0x40 the length byte. 200 units need 0x42 + 400
  // bytes while the value holds 0x42 + 12, so the name is dropped but the record still parses.
  short_name[0x38 + 24 + 0x40] = 200;  // name length past its value
  cases.push_back({"name length past its value", short_name, true, 0, 0, 0, 0});
  cases.push_back({"no FILE record", Bytes(1024, 0), false, 0, 0, 0, 0});
  // One `info` serves the whole loop, so parse_file_record has to clear it: the two names of the
  // first case would otherwise show up in the second.
  ntfs::FileRecordInfo info;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ntfs::parse_file_record(c.rec, true, info), c.parses);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.allocated, c.alloc);
    EXPECT_EQ(info.names.size(), c.names);
    ASSERT_EQ(info.run_lists.size(), c.runs);
    if (c.runs) {
      // The expectation hangs on the wording of `what`: only a description containing "past the
      // attribute" expects an empty run list. Rewording a case can change what is checked.
      EXPECT_EQ(info.run_lists[0].runs.empty(),
                std::string(c.what).find("past the attribute") != std::string::npos);
    }
  }
  // With the second argument false, the times, attributes and names must still be filled in.
  ASSERT_TRUE(ntfs::parse_file_record(cases[0].rec, false, info));
  EXPECT_EQ(info.mtime, 946684800u);
  EXPECT_EQ(info.attributes, 0x26u);
  EXPECT_EQ(info.names[1].name, u"LongFileName.txt");
  // Times outside the 32-bit Unix range are clamped, not wrapped: anything as early as 1601 gives
  // 0 and the far future gives the largest value.
  EXPECT_EQ(ntfs::filetime_to_unix(0), 0u);
  EXPECT_EQ(ntfs::filetime_to_unix(~uint64_t{0} >> 1), 0xFFFFFFFFu);
}

TEST(MftNames, LongNamesFirstDosAliasesAndRepeatsDropped) {
  struct Case {
    std::vector<NameCandidate> in;
    std::vector<size_t> kept;
  } cases[] = {
      {{{5, 2, "LONGFI~1.TXT"}, {5, 1, "LongFileName.txt"}}, {1}},
      {{{5, 3, "short.txt"}}, {0}},
      {{{5, 2, "ONLY~1"}}, {0}},
      {{{20, 1, "a.txt"}, {21, 1, "a.txt"}, {20, 0, "a.txt"}}, {0, 1}},
      {{{20, 0, "posix"}, {20, 1, "win"}, {20, 1, "win2"}}, {1, 2, 0}},
  };
  // The result holds indexes into the input, with the main name first. A DOS alias goes when a
  // long name exists but stays when it is the only name. The same name under parents 20 and 21
  // counts twice, while a repeat under 20 is dropped. Win32 names come before POSIX ones, hence 1,
  // 2, 0.
  for (const Case& c : cases) EXPECT_EQ(choose_names(c.in), c.kept);
}

// A record table made by hand: entries by record number, names in one pool.
struct HandTable {
  RecordTable t;
  explicit HandTable(size_t n) {
    t.records = n;
    t.entries.resize(n);
    // name() and add() write to pool 0, so it has to exist from the start.
    t.pools.emplace_back();
  }
  NameRef name(const std::string& s) {
    // The reference takes the pool's size as its offset, so it must be made before the text is
    // appended.
    const NameRef r =
        make_name_ref(static_cast<uint32_t>(t.pools[0].size()), 0, static_cast<uint16_t>(s.size()));
    t.pools[0] += s;
    return r;
  }
  void add(uint32_t rec, uint32_t parent, const std::string& n, bool dir, uint64_t size = 0) {
    // `rec` is an unchecked index and must be below the size given to the constructor.
    RecordEntry& e = t.entries[rec];
    e.flags = kRecInUse | kRecSizesKnown | (dir ? kRecDirectory : 0);
    e.parent = parent;
    e.name = name(n);
    e.name_space = 1;
    e.size = size;
  }
};

TEST(MftBuild, EachFolderIsOpenedOnceUnderTwoParentsOrInALoop) {
  HandTable h(32);
  h.add(16, 5, "a", true);
  h.add(17, 16, "b", true);
  h.add(18, 17, "f.txt", false, 10);
  // b also names a as its child: a loop reachable from the root.
  h.t.extra_names.push_back(ExtraName{h.name("a-again"), 16, 17, 1});
  // Records 19 and 20 are each other's parent, so no path from root record 5 leads to them and
  // they must not appear among the nodes.
  h.add(19, 20, "orphan", true);
  h.add(20, 19, "orphan2", true);
  const ChildrenIndex ix = build_children_index(h.t);
  const Tree t = build_tree_from_mft(h.t, ix, 5, "/mnt");
  // root, a, b, f.txt and a's second listing (not opened again).
  ASSERT_EQ(t.nodes.size(), 5u);
  // The file is counted once. Opening `a` again below `b` would count it again on each turn of the
  // loop.
  EXPECT_EQ(t.node(0).files, 1u);
  EXPECT_EQ(t.node(0).size, 10u);
  size_t opened = 0;
  for (const Node& n : t.nodes)
    if (n.is_dir() && n.child_count) ++opened;
  // The three are the root, `a` and `b`. The second listing of `a` is a folder node with no
  // children, which is what ends the loop.
  EXPECT_EQ(opened, 3u);
}

TEST(MftMerge, ExtensionRecordsGiveTheirNamesAndSizesToTheBase) {
  PieceTable p;
  // Starting at record 0 makes an index into `entries` equal to the record number.
  p.first_record = 0;
  p.entries.resize(40);
  auto ref = [&](const std::string& s) {
    const NameRef r =
        make_name_ref(static_cast<uint32_t>(p.pool.size()), 0, static_cast<uint16_t>(s.size()));
    p.pool += s;
    return r;
  };
  RecordEntry& base = p.entries[30];
  base.flags = kRecInUse;
  base.name = ref("FRAGME~1.DAT");
  base.parent = 5;
  // The base holds only a DOS name. Its long name and its sizes arrive from extension record 31
  // through the two lists below.
  base.name_space = 2;
  p.entries[31].flags = kRecInUse | kRecExtension;
  p.extra_names.push_back(ExtraName{ref("fragmented.dat"), 30, 5, 1});
  p.extensions.push_back(ExtensionItem{30, 5000, 8192, true});
  p.extensions.push_back(ExtensionItem{39, 1, 1, true});   // base not in use
  p.extensions.push_back(ExtensionItem{999, 1, 1, true});  // base out of range
  std::vector<PieceTable> pieces;
  // `p` is emptied here, so neither `ref`, which appends to its pool, nor `base` may be used after
  // this.
  pieces.push_back(std::move(p));
  const RecordTable t = merge_piece_tables(std::move(pieces), 40);
  // The long name takes the main place and the DOS alias under the same parent is dropped, which
  // is why no extra name is left over.
  EXPECT_EQ(t.name(t.entries[30].name), "fragmented.dat");
  EXPECT_EQ(t.entries[30].size, 5000u);
  EXPECT_EQ(t.entries[30].allocated, 8192u);
  EXPECT_TRUE(t.extra_names.empty());
  // The item for record 39 is ignored since that entry is not in use, and the one for 999 must not
  // be written past the 40 entries.
  EXPECT_EQ(t.entries[39].size, 0u);
  EXPECT_EQ(t.name(make_name_ref(0, 7, 3)), "");  // a pool that does not exist
}

// A file kept inside its record is counted in the 512-byte blocks the mount reports for it.
TEST(MftMerge, FilesInsideTheirRecordTakeWholeBlocks) {
  const Bytes pairs{0x11, 0x04, 0x20, 0};
  // Zero bytes, so that the records' sector ends match their (zero) update sequence.
  struct Case {
    Bytes data;
    uint64_t size, alloc;
  };
  const Case cases[] = {
      {resident(ntfs::kAttrData, {}), 0, 0},
      {resident(ntfs::kAttrData, Bytes(100, 0)), 100, 512},
      {resident(ntfs::kAttrData, Bytes(512, 0)), 512, 512},
      {resident(ntfs::kAttrData, Bytes(600, 0)), 600, 1024},
      {non_resident_data(16384, 16000, 0, 0, 999, pairs), 16000, 16384},
  };
  Bytes bytes;
  for (const Case& c : cases) {
    const Bytes rec = file_record({file_name(5, 1, u"f"), c.data});
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  // The five records lie back to back, so the piece gives one entry for each 1,024 bytes, in the
  // order of the cases. 600 bytes need two blocks, hence 1,024, and an empty file needs none.
  const PieceTable t = parse_piece(bytes, 16, 1024, 512, 0);
  ASSERT_EQ(t.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(t.entries[i].size, cases[i].size) << i;
    EXPECT_EQ(t.entries[i].allocated, cases[i].alloc) << i;
  }
}

TEST(MftPieces, SplitKeepsRecordNumbersAcrossHolesAndStopsAtTheValidLength) {
  using E = ntfs::Extent;
  // 4 KiB clusters, 1 KiB records: records 0-39, a hole of 40-47, then 48-87; valid to 60.
  const std::vector<E> ex{{true, 100, 10}, {false, 0, 2}, {true, 500, 10}};
  // At most 16 KiB go into a piece, so the first 40 records split into 16, 16 and 8. The hole
  // gives no piece but still uses up numbers 40 to 47.
  const PieceSplit s = split_into_pieces(ex, 4096, 1024, 60 * 1024, 16 * 1024);
  EXPECT_EQ(s.records, 60u);
  ASSERT_EQ(s.pieces.size(), 4u);
  EXPECT_EQ(s.pieces[1].offset, 100u * 4096 + 16 * 1024);
  EXPECT_EQ(s.pieces[1].first_record, 16u);
  EXPECT_EQ(s.pieces[2].length, 8u * 1024);
  EXPECT_EQ(s.pieces[3].offset, 500u * 4096);
  EXPECT_EQ(s.pieces[3].first_record, 48u);
  // The last extent could fill a 16-record piece, but the valid length ends at record 60, and 60 -
  // 48 = 12.
  EXPECT_EQ(s.pieces[3].length, 12u * 1024);
  // The number of readers is limited by the pieces to read and by a cap of 32, and is at least 1.
  EXPECT_EQ(mft_reader_count(8, 3), 3u);
  EXPECT_EQ(mft_reader_count(64, 100), 32u);
  EXPECT_EQ(mft_reader_count(0, 100), 1u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

namespace ntfs = os::ntfs;
using Bytes = std::vector<uint8_t>;

// A scratch copy of an image whose records can be read and written by number.
class ImageCopy {
 public:
  explicit ImageCopy(const std::string& name) {
    path_ = env_.root() + "/" + name;
    // The images are shared by the whole test program, so damage is done to a private copy.
    std::filesystem::copy_file(mfttest::image(name), path_);
    auto v = open_mft_device(path_, path_);
    EXPECT_TRUE(v.has_value());
    // The extents are taken while the copy is still whole. offset_of therefore keeps finding
    // records, and tests can put them back, even after record 0 has been damaged.
    if (v) v_ = *v;
  }
  const std::string& path() const { return path_; }
  const MftVolume& volume() const { return v_; }
  uint64_t offset_of(uint64_t record) const {
    // The table may be in fragments, so the record's byte position in the table is mapped through
    // the extents. value() throws when there is no such place.
    return os::volume_offset_of(v_.extents, v_.cluster_size, record * v_.record_size).value();
  }
  Bytes read(uint64_t at, size_t n) const {
    Bytes b(n);
    std::ifstream f(path_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }
  void write(uint64_t at, const Bytes& b) const {
    // Opening for both input and output keeps the rest of the image. Output alone would truncate
    // it to nothing.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes record(uint64_t r) const { return read(offset_of(r), v_.record_size); }
  void put_record(uint64_t r, const Bytes& b) const { write(offset_of(r), b); }
  // The outcome of a whole scan of the copy: a tree or a message.
  std::expected<MftScanResult, std::string> scan() const {
    // The volume is opened afresh, not taken from `v_`, so that damage to record 0 is seen.
    auto v = open_mft_device(path_, path_);
    if (!v) return std::unexpected(v.error());
    return mft_scan_volume(*v, "/img", {}, 2, 1, nullptr);
  }

 private:
  scantest::ScratchEnv env_;
  std::string path_;
  MftVolume v_;
};

// Offset of the first attribute of `type` in a record after its fixups, 0 when there is none.
size_t find_attribute(const Bytes& r, uint32_t type) {
  // The first attribute's offset is at 0x14, and each attribute's length, at its offset 4, leads
  // to the next. The header occupies offset 0, so 0 is free to mean "none".
  size_t off = ntfs::le16(r, 0x14);
  while (off + 8 <= r.size() && ntfs::le32(r, off) != ntfs::kAttrEnd) {
    if (ntfs::le32(r, off) == type) return off;
    off += ntfs::le32(r, off + 4);
  }
  return 0;
}
size_t attribute_at(const Bytes& r, uint32_t type) {
  const size_t at = find_attribute(r, type);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the caller goes on with offset 0.
  if (!at) ADD_FAILURE() << "no attribute " << type;
  return at;
}

// Works on its own copy, so the caller keeps the raw bytes for restoring. Edits belong on the
// fixed form, followed by protect before the record is written back.
Bytes fixed(Bytes r, uint64_t sector) {
  EXPECT_EQ(ntfs::apply_fixups(r, sector), ntfs::FixupResult::Ok);
  return r;
}

TEST(MftDamage, DamagedTablesGiveAMessageOrATree) {
  KV_NEED_IMAGES();
  ImageCopy img("frag.img");
  const MftVolume& v = img.volume();
  const uint64_t sector = v.sector_size;
  const Bytes rec0 = img.record(0);
  const Bytes f0 = fixed(rec0, sector);
  const size_t data = attribute_at(f0, ntfs::kAttrData);
  const size_t list = attribute_at(f0, ntfs::kAttrList);
  ntfs::FileRecordInfo info;
  ASSERT_TRUE(ntfs::parse_file_record(f0, true, info));
  // The case that edits the attribute list writes to its cluster on the volume, which works only
  // if the list is kept outside record 0.
  ASSERT_FALSE(info.attribute_list_resident);
  const uint64_t list_at = info.attribute_list_runs.at(0).lcn * v.cluster_size;
  const Bytes list_bytes = img.read(list_at, v.cluster_size);
  const auto entries = ntfs::parse_attribute_list(list_bytes);
  // Keeps the last $DATA entry that lies outside record 0. Its record is the extension that later
  // cases damage.
  uint64_t ext_record = 0;
  for (const auto& e : entries)
    if (e.type == ntfs::kAttrData && e.record != 0) ext_record = e.record;
  ASSERT_NE(ext_record, 0u);

  std::vector<uint64_t> names_at;
  std::vector<Bytes> saved_names;
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;  // empty: a tree
  };
  // Each edit starts from a fresh copy of `f0`, so cases do not build on each other. `edit` is
  // captured by value because the returned closure outlives the parameter.
  auto with_rec0 = [&](auto&& edit) {
    return [&, edit] {
      Bytes r = f0;
      edit(r);
      protect(r);
      img.put_record(0, r);
    };
  };
  auto runs_of_data = [&](Bytes& r, auto&& edit) {
    const size_t mp = data + ntfs::le16(r, data + 0x20), end = data + ntfs::le32(r, data + 4);
    std::vector<ntfs::Extent> runs =
        ntfs::decode_mapping_pairs(std::span<const uint8_t>(r).subspan(mp, end - mp));
    edit(runs);
    const Bytes enc = ntfs::encode_mapping_pairs(runs);
    // A failed assertion here leaves only this lambda, not the test. The edited pairs must fit in
    // the space the attribute already has.
    ASSERT_LE(enc.size(), end - mp);
    // The whole area is cleared first, so a shorter encoding is followed by zeros and no tail of
    // the old pairs can be read as runs.
    std::fill(r.begin() + static_cast<long>(mp), r.begin() + static_cast<long>(end), 0);
    std::copy(enc.begin(), enc.end(), r.begin() + static_cast<long>(mp));
  };
  const std::vector<Case> cases = {
      {"record 0 torn",
       [&] {
         Bytes r = rec0;
         // Byte 510 is part of the first sector's sequence number. The raw record is changed and
         // protect is left out, since it would make the record consistent again.
         r[510] ^= 0xFF;
         img.put_record(0, r);
       },
       translate("mft.rec0", {{"e", "torn record (fixup mismatch)"}})},
      {"record 0 no FILE record", [&] { img.put_record(0, Bytes(v.record_size, 0)); },
       translate("mft.rec0", {{"e", "not a FILE record"}})},
      {"record 0 bytes in use past the record",
       with_rec0([](Bytes& r) { put32(r, 0x18, 1 << 20); }), ""},
      {"$DATA of record 0 longer than the record",
       with_rec0([&](Bytes& r) { put32(r, data + 4, 60000); }), ""},
      {"overlapping runs", with_rec0([&](Bytes& r) {
         runs_of_data(r, [](std::vector<ntfs::Extent>& runs) { runs.at(2).lcn = runs.at(1).lcn; });
       }),
       ""},
      {"an extent past the volume", with_rec0([&](Bytes& r) {
         // A run moved to the volume's last cluster goes past the end as soon as it is longer than
         // one cluster.
         runs_of_data(
             r, [&](std::vector<ntfs::Extent>& runs) { runs.at(1).lcn = v.total_clusters - 1; });
       }),
       translate("mft.badInfo")},
      {"attribute list far beyond its cap",
       with_rec0([&](Bytes& r) { put64(r, list + 0x30, uint64_t{1} << 40); }),
       translate("mft.badInfo")},
      {"attribute list names record 0 and one extension twice",
       [&] {
         Bytes l = list_bytes;
         size_t i = 0;
         bool first = true;
         // An entry is at least 26 bytes, so a smaller length, such as the zeros after the list,
         // ends the walk. The first $DATA entry with a nonzero reference is pointed at record 0
         // and later ones at `ext_record`.
         while (i + 26 <= l.size() && ntfs::le16(l, i + 4) >= 26) {
           if (ntfs::le32(l, i) == ntfs::kAttrData && ntfs::le64(l, i + 16) != 0) {
             put64(l, i + 16, first ? 0 : ext_record);
             first = false;
           }
           i += ntfs::le16(l, i + 4);
         }
         img.write(list_at, l);
       },
       ""},
      {"an extension of $MFT naming another extension as its base",
       [&] {
         Bytes r = fixed(img.record(ext_record), sector);
         put64(r, 0x20, ext_record + 1);
         protect(r);
         img.put_record(ext_record, r);
       },
       ""},
      {"two folders naming each other as parent",
       [&] {
         for (uint64_t folder : {uint64_t{64}, uint64_t{65}}) {
           // The name may have moved to an extension record named by the attribute list.
           uint64_t rec = folder;
           Bytes r = fixed(img.record(rec), sector);
           if (!find_attribute(r, ntfs::kAttrFileName)) {
             for (uint64_t k = 16; k < v.valid_length / v.record_size; ++k) {
               Bytes x = img.record(k);
               if (ntfs::apply_fixups(x, sector) != ntfs::FixupResult::Ok) continue;
               // The mask removes the sequence number from the base reference, leaving the record
               // number to compare with the folder.
               if ((ntfs::le64(x, 0x20) & ntfs::kRecordNumberMask) == folder &&
                   find_attribute(x, ntfs::kAttrFileName)) {
                 rec = k;
                 break;
               }
             }
             // The name's record is known only now, so it is saved just before it is changed. The
             // fixed list of records restored after a case would miss it.
             names_at.push_back(rec);
             saved_names.push_back(img.record(rec));
             r = fixed(img.record(rec), sector);
           }
           const size_t fn = attribute_at(r, ntfs::kAttrFileName);
           // The value's offset is at 0x14 of the attribute, and a file name's value begins with
           // the parent reference. 64 gets 65 as its parent and 65 gets 64.
           put64(r, fn + ntfs::le16(r, fn + 0x14), folder == 64 ? 65 : 64);
           protect(r);
           img.put_record(rec, r);
         }
       },
       ""},
  };
  const Bytes list_saved = list_bytes, r64 = img.record(64), r65 = img.record(65),
              rext = img.record(ext_record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    auto r = img.scan();
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Folders that only reach each other are orphans: the root lists neither.
      if (std::string_view(c.what).starts_with("two folders")) {
        // A count of 0 also relies on frag.img having no other entry that the scan lists at the
        // root.
        EXPECT_EQ(r->tree.node(0).child_count, 0u);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.message);
    }
    // Everything a case may have touched is put back after each one, whichever case ran, so the
    // next starts from an undamaged image.
    img.put_record(0, rec0);
    img.write(list_at, list_saved);
    img.put_record(64, r64);
    img.put_record(65, r65);
    img.put_record(ext_record, rext);
    for (size_t i = 0; i < names_at.size(); ++i) img.put_record(names_at[i], saved_names[i]);
  }
  // An undamaged scan at the end shows that the restoring was complete and that earlier results
  // came from their own damage.
  EXPECT_TRUE(img.scan().has_value());
}

// Random damage to real records, each fixed again so that the parser sees the bytes: the scan
// ends with a message or a tree.
TEST(MftDamage, SeededMutationsOfRealRecords) {
  KV_NEED_IMAGES();
  ImageCopy img("basic.img");
  const MftVolume& v = img.volume();
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(20261227);
  const uint64_t records = std::min<uint64_t>(v.valid_length / v.record_size, 300);
  size_t trees = 0, messages = 0;
  for (int round = 0; round < 120; ++round) {
    // Every eighth round damages record 0, which describes the table itself and would rarely be
    // hit by a random choice.
    const uint64_t rec = round % 8 == 0 ? 0 : rng() % records;
    const Bytes saved = img.record(rec);
    Bytes r = saved;
    const bool fix = ntfs::apply_fixups(r, v.sector_size) == ntfs::FixupResult::Ok;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) {
      // Two times in three the byte falls in the first 512, where the header and the first
      // attributes lie.
      const size_t at = rng() % 3 ? rng() % 0x200 : rng() % r.size();
      r[at] = static_cast<uint8_t>(rng());
    }
    const size_t usa = ntfs::le16(r, 4), count = ntfs::le16(r, 6);
    // The damage may have hit the array's offset or count, so both are checked again. A count of
    // at least 2 avoids a division by zero, the second test keeps the array inside the record, and
    // the last keeps the stride at 2 or more so that `i * stride - 2` cannot go below 0.
    if (fix && count >= 2 && usa + 2 * count <= r.size() && count - 1 <= r.size() / 2) protect(r);
    img.put_record(rec, r);
    auto out = img.scan();
    if (out) {
      ++trees;
    } else {
      ++messages;
      EXPECT_FALSE(out.error().empty());
    }
    img.put_record(rec, saved);
  }
  EXPECT_GT(trees, 0u);
  EXPECT_GT(trees + messages, 0u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Windows writes sparse files with a compression unit of 0; their allocation is still the
// compressed size, so a copy with that field zeroed gives the same tree.
TEST(MftDamage, SparseFileWithCompressionUnitZeroAgrees) {
  KV_NEED_IMAGES();
  ImageCopy img("basic.img");
  auto before = img.scan();
  ASSERT_TRUE(before.has_value()) << before.error();
  const auto paths = mfttest::nodes_by_path(before->tree);
  const NodeId sparse = paths.at("/sparse.bin");
  const uint64_t rec = before->tree.file_refs[sparse];
  Bytes r = fixed(img.record(rec), img.volume().sector_size);
  const size_t data = attribute_at(r, ntfs::kAttrData);
  // If the unit were already 0, the edit below would change nothing and the test would pass
  // without proving anything.
  ASSERT_NE(ntfs::le16(r, data + 0x22), 0u);
  ASSERT_TRUE(ntfs::le16(r, data + 0x0C) & ntfs::kAttrFlagSparse);
  put16(r, data + 0x22, 0);
  protect(r);
  img.put_record(rec, r);
  auto after = img.scan();
  ASSERT_TRUE(after.has_value()) << after.error();
  // The node id from the first scan is reused, which relies on both scans numbering the nodes
  // alike.
  EXPECT_EQ(after->tree.node(sparse).alloc, 8192u);
  // Equal counts are required before the loop, which indexes both trees with the same id and
  // compares whole nodes byte by byte.
  ASSERT_EQ(after->tree.nodes.size(), before->tree.nodes.size());
  for (NodeId id = 0; id < after->tree.nodes.size(); ++id)
    EXPECT_EQ(std::memcmp(&after->tree.nodes[id], &before->tree.nodes[id], sizeof(Node)), 0) << id;
}

}  // namespace
}  // namespace kv
