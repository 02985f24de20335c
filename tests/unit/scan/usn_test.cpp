#include "core/scan/usn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/frame/i18n.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// One journal record in the version-2 layout.
std::string record(uint16_t version, uint64_t ref, int64_t time, uint32_t reason, uint32_t attrs,
                   std::u16string name) {
  std::string r(60 + name.size() * 2, '\0');
  auto put = [&](size_t at, auto v) { std::memcpy(r.data() + at, &v, sizeof v); };
  put(0, static_cast<uint32_t>(r.size()));
  put(4, version);
  put(8, ref);
  put(16, uint64_t{5});
  put(24, int64_t{1});
  put(32, time);
  put(40, reason);
  put(52, attrs);
  put(56, static_cast<uint16_t>(name.size() * 2));
  put(58, uint16_t{60});
  std::memcpy(r.data() + 60, name.data(), name.size() * 2);
  return r;
}

TEST(Usn, ParsesVersionTwoRecordsAndSkipsOthers) {
  std::string buf = record(2, 7, 100, 0x100, 0, u"a.txt") + record(3, 8, 100, 0x100, 0, u"v3") +
                    record(2, 9, 101, 0x2, 0, std::u16string(u"x") + char16_t(0xD800) + u"y");
  buf += std::string(30, '\0');  // a tail shorter than a record ends the parse
  auto recs = parse_usn_records(buf);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "a.txt");
  EXPECT_EQ(recs[0].file_ref, 7u);
  EXPECT_EQ(recs[0].reason, 0x100u);
  EXPECT_EQ(recs[1].name, "x\xEF\xBF\xBDy");
  // A length below the fixed part stops the parse.
  std::string bad = record(2, 1, 1, 1, 0, u"a");
  bad[0] = 10;
  EXPECT_TRUE(parse_usn_records(bad + record(2, 1, 1, 1, 0, u"b")).empty());
}

TEST(Usn, MatchesRecordsOfTheLastDayToNodes) {
  Tree t = kvtest::TreeBuilder("/mnt/n")
               .file("big", 500)
               .file("small", 5)
               .file("link1", 50)
               .file("link2", 50)
               .file("gone", 9)
               .build();
  const NodeId big = 1, small = 2, link1 = 3, link2 = 4, gone = 5;
  t.file_refs.assign(t.nodes.size(), 0);
  t.file_refs[big] = (uint64_t{3} << 48) | 40;  // the sequence number above 48 bits is ignored
  t.file_refs[small] = 41;
  t.file_refs[link1] = 42;
  t.file_refs[link2] = 42;
  t.file_refs[gone] = 43;
  t.nodes[gone].kind = static_cast<uint16_t>(kRemovedMark);
  const int64_t cut = 1'000'000;
  auto rec = [](uint64_t ref, int64_t time, uint32_t reason, uint32_t attrs = 0) {
    UsnRecord r;
    r.file_ref = ref;
    r.timestamp = time;
    r.reason = reason;
    r.attributes = attrs;
    return r;
  };
  const std::vector<UsnRecord> recs = {
      rec(41, cut, kUsnFileCreate),                       // exactly at the cut-off: counted
      rec(41, cut + 5, kUsnDataExtend),                   // same file again
      rec(41, cut + 6, kUsnRenameNewName),                // and renamed
      rec(40, cut - 1, kUsnDataOverwrite),                // one unit too old
      rec(40, cut + 1, 0x800),                            // a security change: "changed"
      rec(42, cut + 1, kUsnDataOverwrite),                // hard links: the higher id takes it
      rec(43, cut + 1, kUsnDataOverwrite),                // a removed node gives no row
      rec(44, cut + 1, kUsnFileCreate | kUsnFileDelete),  // counted twice, never mapped
      rec(99, cut + 1, kUsnFileCreate),                   // not in the tree: counted only
      rec(41, cut + 1, kUsnFileCreate, kFileAttributeDirectory),  // folders count nowhere
  };
  const ChangeMatch m = match_changes_to_nodes(t, recs, cut);
  EXPECT_EQ(m.records, 8u);
  EXPECT_EQ(m.created, 3u);
  EXPECT_EQ(m.deleted, 1u);
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(m.entries[0], (std::pair<NodeId, uint32_t>{big, 0x800}));
  EXPECT_EQ(m.entries[1], (std::pair<NodeId, uint32_t>{link2, kUsnDataOverwrite}));
  EXPECT_EQ(m.entries[2].first, small);
  const std::string sep = translate("filter.typeSep");
  EXPECT_EQ(
      usn_reason_label(m.entries[2].second),
      translate("usn.r.create") + sep + translate("usn.r.data") + sep + translate("usn.r.rename"));
  EXPECT_EQ(usn_reason_label(0x800), translate("usn.r.other"));

  // A tree without file references (a folder walk) matches nothing.
  t.file_refs.clear();
  const ChangeMatch none = match_changes_to_nodes(t, recs, cut);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.records, 0u);
}

TEST(Usn, CutOffIsADayBeforeNowInWholeSecondsNeverBefore1970) {
  const int64_t s1970 = 116'444'736'000'000'000LL;
  EXPECT_EQ(recent_changes_cutoff(s1970 + 100'000 * 10'000'000LL + 1234567),
            s1970 + (100'000 - 86'400) * 10'000'000LL);
  EXPECT_EQ(recent_changes_cutoff(s1970 + 5), s1970);
  EXPECT_EQ(recent_changes_cutoff(0), s1970);
}

}  // namespace
}  // namespace kv
