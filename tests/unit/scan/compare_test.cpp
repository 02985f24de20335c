/*
 * Tests the comparison of two scan trees, mainly by running diff_scan_trees against a slow, simple
 * oracle on random tree pairs. A Model is generated, a changed copy is made from it, both are
 * built into trees, and the two results must agree for both path styles and several row limits.
 * Hand-written cases then pin the rules one by one, with rows written as text by show. The last
 * test covers ChangesSlot, which holds the result of a comparison by scan id.
 */
#include "core/scan/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::EntryOpts;
using kvtest::TreeBuilder;

// A tree as a list of paths, so that a test can change it and build the old and the new tree.
struct Ent {
  bool dir = false;
  // Used for files only: build passes no size for a folder, whose total comes from the files below
  // it.
  uint64_t size = 0;
  uint32_t mtime = 0;
  bool link = false;
};
using Model = std::map<std::string, Ent>;

// The map hands over paths in sorted order, so a folder with its own entry comes before what lies
// below it. Folders may also be left out of the model: "g/f1" alone is enough to get a folder g.
Tree build(const Model& m, const std::string& root = "/data") {
  TreeBuilder b(root);
  for (const auto& [p, e] : m) {
    EntryOpts o;
    o.mtime = e.mtime;
    if (e.link) o.flags = kFlagReparse;
    if (e.dir)
      b.dir(p, o);
    else
      b.file(p, e.size, o);
  }
  return b.build();
}

// One line per row: kind, d for a folder, the path, old>new, and the id when there is one.
std::string show(const std::vector<DiffRow>& rows) {
  std::string out;
  for (const DiffRow& r : rows) {
    if (!out.empty()) out += " | ";
    out += std::to_string(r.kind) + (r.is_dir ? "d " : " ") + r.path + " " +
           std::to_string(r.old_size) + ">" + std::to_string(r.new_size);
    // The unsigned difference wraps and the cast turns it into the signed change: 10>0 gives -10.
    // A marker in the text makes any comparison with an expected string fail.
    if (r.delta != static_cast<int64_t>(r.new_size - r.old_size)) out += " BADDELTA";
    // A removed row must have no id and every other row must have one. The id's value is not
    // printed, so a wrong id does not show here.
    if ((r.kind == kDiffRemoved) == r.id.has_value()) out += " BADID";
  }
  return out;
}

// The comparison as written down, with nothing bounded: every row made, one stable sort of each
// list at the end, paths made at once, a plain ordered map for the names.
ScanDiff oracle(const Tree& o, const Tree& n, size_t limit, const PathStyle& st) {
  ScanDiff d;
  d.old_total = o.node(0).size;
  d.new_total = n.node(0).size;
  d.delta = static_cast<int64_t>(d.new_total - d.old_total);
  // Names pair by this key. With fold_case, "Report.TXT" and "report.txt" get the same key;
  // without it they are two different items.
  auto key = [&](const Tree& t, NodeId id) {
    return st.fold_case ? lower_name(t, id) : std::string(t.name_bytes(id));
  };
  auto row = [&](const Tree& t, NodeId id, bool removed, uint64_t os, uint64_t ns, bool dir,
                 uint8_t kind) {
    DiffRow r;
    r.path = full_path(t, id, st);
    // A removed item exists only in the old tree, so its node id would mean nothing in the new
    // one.
    if (!removed) r.id = id;
    r.old_size = os;
    r.new_size = ns;
    r.delta = static_cast<int64_t>(ns - os);
    r.is_dir = dir;
    r.kind = kind;
    return r;
  };
  // Pairs of old and new folders still to be compared, starting with the roots. The last pair
  // pushed is visited first, and this order decides which rows come first among ties, so changing
  // it changes the expected lists.
  std::vector<std::pair<NodeId, NodeId>> stack{{0, 0}};
  while (!stack.empty()) {
    auto [oi, ni] = stack.back();
    stack.pop_back();
    const Node& of = o.node(oi);
    const Node& nf = n.node(ni);
    std::map<std::string, NodeId> m;
    // If two live old names share a key, such as "a" and "A" when case is folded, the later child
    // replaces the earlier one in the map.
    for (uint32_t j = 0; of.first_child != kNoNode && j < of.child_count; ++j)
      if (o.node(of.first_child + j).is_live()) m[key(o, of.first_child + j)] = of.first_child + j;
    std::set<NodeId> matched;
    // The signed size change of the subfolder that changed most, used below to decide whether this
    // folder needs its own row. Files never count towards it, so a folder whose size changed only
    // through its own files gets a row. 128 bits hold any difference of two 64-bit sizes.
    __int128 s = 0;
    auto absw = [](__int128 v) { return v < 0 ? -v : v; };
    auto remove = [&](NodeId id) {
      const Node& x = o.node(id);
      // A removed folder makes one row but counts all its files: g with three files adds 3 to the
      // counter.
      d.removed_files += x.is_dir() ? x.files : 1;
      d.removed.push_back(row(o, id, true, x.size, 0, x.is_dir(), kDiffRemoved));
    };
    for (uint32_t j = 0; nf.first_child != kNoNode && j < nf.child_count; ++j) {
      const NodeId ci = nf.first_child + j;
      const Node& c = n.node(ci);
      if (!c.is_live()) continue;
      auto it = m.find(key(n, ci));
      if (it != m.end()) {
        const Node& oc = o.node(it->second);
        matched.insert(it->second);
        // Same name, but a file on one side and a folder on the other. The old item is removed and
        // control falls through to the code for new items, so the change shows as one removal plus
        // an addition.
        if (oc.is_dir() != c.is_dir()) {
          remove(it->second);
        } else if (c.is_dir()) {
          __int128 dd = __int128(c.size) - __int128(oc.size);
          if (absw(dd) > absw(s)) s = dd;
          // A folder equal in size, file count and time is skipped whole, so files swapped inside
          // it go unseen. A link is never entered, but its own size change still counts in s
          // above.
          if (!c.is_reparse() && (dd != 0 || c.files != oc.files || c.mtime != oc.mtime))
            stack.emplace_back(it->second, ci);
          continue;
        } else {
          if (c.size != oc.size) {
            ++d.resized_files;
            d.resized.push_back(row(n, ci, false, oc.size, c.size, false, kDiffResized));
          }
          continue;
        }
      }
      if (c.is_dir()) {
        // The whole size of a new folder is growth. The comparison is strict, so on a tie the
        // change found first stays.
        if (__int128(c.size) > absw(s)) s = c.size;
        d.folders.push_back(row(n, ci, false, 0, c.size, true, kDiffAdded));
        // The folder gets one row in folders, and what the walk finds below it is listed and
        // counted as added files.
        walk_live(n, ci, [&](NodeId f, const Node& fn) {
          ++d.added_files;
          d.added.push_back(row(n, f, false, 0, fn.size, false, kDiffAdded));
        });
      } else {
        ++d.added_files;
        d.added.push_back(row(n, ci, false, 0, c.size, false, kDiffAdded));
      }
    }
    for (uint32_t j = 0; of.first_child != kNoNode && j < of.child_count; ++j) {
      const NodeId id = of.first_child + j;
      // The last test skips an old name that lost its key to a later sibling: it gets no row and
      // is not counted as removed. Dead nodes must be ruled out first, since they were never put
      // in the map and the lookup would insert them.
      if (!o.node(id).is_live() || matched.count(id) || m[key(o, id)] != id) continue;
      // A vanished folder can explain its parent's shrinking, so it enters s as a negative change.
      if (o.node(id).is_dir() && __int128(o.node(id).size) > absw(s))
        s = -__int128(o.node(id).size);
      remove(id);
    }
    // The root is left out because its change is already in the totals.
    if (ni != 0 && nf.size != of.size) {
      __int128 u = __int128(nf.size) - __int128(of.size);
      auto sg = [](__int128 v) { return (v > 0) - (v < 0); };
      // A row is made if the biggest subfolder change goes the other way or covers less than 90 %
      // of this folder's change. For a growth of 100, a subfolder with 90 gives 900 < 900, so no
      // row; one with 89 gives 890 < 900, so a row. A folder that grew by 100 while its subfolder
      // shrank by 10 is listed because the signs differ.
      if (sg(s) != sg(u) || absw(s) * 10 < absw(u) * 9)
        d.folders.push_back(row(n, ni, false, of.size, nf.size, true, kDiffResized));
    }
  }
  auto by_delta = [](const DiffRow& a, const DiffRow& b) {
    auto m = [](const DiffRow& r) {
      // Widened before the sign is flipped, as the lowest 64-bit value has no positive
      // counterpart.
      return r.delta < 0 ? -static_cast<__int128>(r.delta) : r.delta;
    };
    return m(a) > m(b);
  };
  // One order serves both lists: added rows have an old size of 0 and removed rows a new size of
  // 0, so the larger of the two is the item's size.
  auto by_larger = [](const DiffRow& a, const DiffRow& b) {
    return std::max(a.old_size, a.new_size) > std::max(b.old_size, b.new_size);
  };
  auto cut = [&](std::vector<DiffRow>& v, auto cmp) {
    // The sort must be stable, so that rows of equal weight keep the order they were made in and
    // the cut always drops the same ones. The file counters are not touched by the cut.
    std::stable_sort(v.begin(), v.end(), cmp);
    if (v.size() > limit) v.resize(limit);
  };
  cut(d.folders, by_delta);
  cut(d.resized, by_delta);
  cut(d.added, by_larger);
  cut(d.removed, by_larger);
  return d;
}

bool has_below(const Model& m, const std::string& p) {
  // Keys are sorted, so if anything lies below p, the first key not less than "p/" is such an
  // entry. The slash keeps "ab" from counting as below "a".
  auto it = m.lower_bound(p + "/");
  return it != m.end() && it->first.rfind(p + "/", 0) == 0;
}

// Small names and sizes, so that name clashes across letter case and ties of size are common.
Model random_model(std::mt19937& rng) {
  static const char* names[] = {"a", "A", "b", "c", "d.txt", "D.txt", "e", "f.bin"};
  static const uint64_t sizes[] = {0, 1, 2, 5, 10, 10, 100, 4096};
  Model m;
  std::uniform_int_distribution<int> pick(0, 7), depth(1, 4), coin(0, 99);
  // Between 5 and 64 attempts. A rejected path is not tried again, so the model may end up
  // smaller.
  const int entries = 5 + coin(rng) % 60;
  for (int i = 0; i < entries; ++i) {
    std::string p;
    const int dd = depth(rng);
    for (int k = 0; k < dd; ++k) p += (k ? "/" : "") + std::string(names[pick(rng)]);
    bool clash = false;
    for (auto& [q, e] : m)
      if (!e.dir && (p == q || p.rfind(q + "/", 0) == 0)) clash = true;  // under a file
    if (clash || m.count(p)) continue;
    Ent e;
    // About a quarter become folders. A path that already has entries below it must be one, or a
    // file would have children.
    e.dir = coin(rng) < 25 || has_below(m, p);
    e.size = e.dir ? 0 : sizes[pick(rng)];
    e.mtime = static_cast<uint32_t>(coin(rng) % 3);
    e.link = e.dir && coin(rng) < 10;
    // Links are kept empty here: one that already has entries below it becomes a plain folder, and
    // the loop after this rejects new paths below a link.
    if (e.link) {
      bool has_kids = false;
      for (auto& [q, x] : m) has_kids |= q.rfind(p + "/", 0) == 0;
      if (has_kids) e.link = false;
    }
    for (auto& [q, x] : m)
      if (x.link && p.rfind(q + "/", 0) == 0) clash = true;  // below a link
    if (clash) continue;
    m[p] = e;
  }
  return m;
}

// Takes the model by value, so the caller's copy stays as the old side. For each path one roll
// picks the change, and a folder falls past the branches meant for files: a roll of 10 to 24
// changes its time, and 25 to 39 puts something new inside unless it is a link. A file with a roll
// of 30 or more stays as it is.
Model mutate(Model m, std::mt19937& rng) {
  static const char* names[] = {"a", "A", "b", "g", "d.txt", "h.bin"};
  static const uint64_t sizes[] = {0, 1, 2, 5, 10, 100, 7000};
  std::uniform_int_distribution<int> coin(0, 99), pick(0, 5);
  // The paths are copied first because the loop erases and inserts entries. Entries added on the
  // way are not changed again, and those erased along with a folder are skipped.
  std::vector<std::string> paths;
  for (auto& [p, e] : m) paths.push_back(p);
  for (const std::string& p : paths) {
    if (!m.count(p)) continue;
    Ent& e = m[p];
    const int r = coin(rng);
    if (r < 10) {  // gone, with everything below
      for (auto it = m.begin(); it != m.end();)
        it = (it->first == p || it->first.rfind(p + "/", 0) == 0) ? m.erase(it) : std::next(it);
    } else if (r < 20 && !e.dir) {
      e.size = sizes[pick(rng)];
    } else if (r < 25) {
      e.mtime += 1;
    } else if (r < 30 && !e.dir) {  // the file became a folder of the same name
      // This ends the life of e, which refers into the map, so the entry is written anew through
      // m[p].
      m.erase(p);
      m[p] = Ent{true, 0, 0, false};
      m[p + "/" + names[pick(rng)]] = Ent{false, sizes[pick(rng)], 0, false};
    } else if (r < 40 && e.dir && !e.link) {  // something new inside
      std::string q = p + "/" + names[pick(rng)];
      // A folder may get a size here, which build ignores.
      if (!m.count(q)) m[q] = Ent{coin(rng) < 30 || has_below(m, q), sizes[pick(rng)], 0, false};
    }
  }
  const std::string fresh = std::string("new") + names[pick(rng)];
  if (coin(rng) < 50 && !m.count(fresh)) m[fresh + "/x"] = Ent{false, 42, 0, false};
  return m;
}

TEST(DiffScanTrees, MatchesTheUnboundedComparisonOnRandomTreePairs) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    // One generator drives both models, so the seed in a failure message is enough to get the same
    // pair again with the same standard library.
    std::mt19937 rng(seed);
    const Model before = random_model(rng);
    const Model after = mutate(before, rng);
    const Tree o = build(before), n = build(after);
    for (const PathStyle& st : {kPosixStyle, kWindowsStyle}) {
      // Limit 0 leaves only the totals and counters to compare; the small limits test which rows
      // survive ties at the cut.
      for (size_t limit : {size_t{0}, size_t{1}, size_t{3}, size_t{50}}) {
        const ScanDiff got = diff_scan_trees(o, n, limit, st);
        const ScanDiff want = oracle(o, n, limit, st);
        // The lists are compared as text first, so that a failure prints readable rows. The
        // comparison of the whole result comes last and also covers the totals and counters.
        ASSERT_EQ(show(got.folders), show(want.folders)) << "seed " << seed << " limit " << limit;
        ASSERT_EQ(show(got.added), show(want.added)) << "seed " << seed << " limit " << limit;
        ASSERT_EQ(show(got.removed), show(want.removed)) << "seed " << seed << " limit " << limit;
        ASSERT_EQ(show(got.resized), show(want.resized)) << "seed " << seed << " limit " << limit;
        ASSERT_EQ(got, want) << "seed " << seed << " limit " << limit;
      }
    }
  }
}

TEST(DiffScanTrees, EdgeCases) {
  const uint32_t t0 = 1000;
  struct Case {
    const char* what;
    Model before, after;
    size_t limit;
    // Expected rows in the format of show, where kind 1 is added, 2 removed and 3 resized. "3d
    // /data/p 10>110" is a folder that grew from 10 to 110.
    const char *folders, *added, *removed, *resized;
    uint64_t added_files, removed_files, resized_files;
  };
  // Each case isolates one rule. In the tie case ten files are added with a limit of 2: z with
  // size 4 comes first, then t0 as the first made of nine files of size 3, while added_files still
  // says 10.
  const Case cases[] = {
      {"a file turned into a folder of the same name",
       {{"a", {false, 10}}},
       {{"a/x", {false, 5}}, {"a/y", {false, 7}}},
       50,
       "1d /data/a 0>12",
       "1 /data/a/y 0>7 | 1 /data/a/x 0>5",
       "2 /data/a 10>0",
       "",
       2,
       1,
       0},
      {"a new folder and a gone folder",
       {{"g/f1", {false, 3}}, {"g/f2", {false, 4}}, {"g/sub/f3", {false, 1}}},
       {{"n/h", {false, 6}}},
       50,
       "1d /data/n 0>6",
       "1 /data/n/h 0>6",
       "2d /data/g 8>0",
       "",
       1,
       3,
       0},
      {"growth explained by one subfolder (95 %) lists only the subfolder",
       {{"p/q/f", {false, 100}}, {"p/o", {false, 10}}},
       {{"p/q/f", {false, 195}}, {"p/o", {false, 10}}},
       50,
       "3d /data/p/q 100>195",
       "",
       "",
       "3 /data/p/q/f 100>195",
       0,
       0,
       1},
      {"growth against a shrinking subfolder lists the folder",
       {{"p/s/f", {false, 10}}},
       {{"p/s/f", {false, 0}}, {"p/big", {false, 110}}},
       50,
       "3d /data/p 10>110 | 3d /data/p/s 10>0",
       "1 /data/p/big 0>110",
       "",
       "3 /data/p/s/f 10>0",
       1,
       0,
       1},
      {"exactly 90 % explained gives no row, 89 % does",
       {{"x/s/f", {false, 0}}, {"x/g", {false, 0}}, {"y/s/f", {false, 0}}, {"y/g", {false, 0}}},
       {{"x/s/f", {false, 90}}, {"x/g", {false, 10}}, {"y/s/f", {false, 89}}, {"y/g", {false, 11}}},
       50,
       "3d /data/y 0>100 | 3d /data/x/s 0>90 | 3d /data/y/s 0>89",
       "",
       "",
       "3 /data/x/s/f 0>90 | 3 /data/y/s/f 0>89 | 3 /data/y/g 0>11 | 3 /data/x/g 0>10",
       0,
       0,
       4},
      {"the root never gets a folder row",
       {{"f", {false, 1}}},
       {{"f", {false, 1000}}},
       50,
       "",
       "",
       "",
       "3 /data/f 1>1000",
       0,
       0,
       1},
      {"a file whose time alone changed is no change",
       {{"d/f", {false, 5, t0}}},
       {{"d/f", {false, 5, t0 + 60}}},
       50,
       "",
       "",
       "",
       "",
       0,
       0,
       0},
      {"a folder whose time alone changed is entered: swapped files show",
       {{"d", {true, 0, t0}}, {"d/old", {false, 5}}},
       {{"d", {true, 0, t0 + 1}}, {"d/new", {false, 5}}},
       50,
       "",
       "1 /data/d/new 0>5",
       "2 /data/d/old 5>0",
       "",
       1,
       1,
       0},
      {"a folder unchanged in size, files and time is not entered",
       {{"d", {true, 0, t0}}, {"d/old", {false, 5}}},
       {{"d", {true, 0, t0}}, {"d/new", {false, 5}}},
       50,
       "",
       "",
       "",
       "",
       0,
       0,
       0},
      {"a link to a folder is compared by its own size and never entered",
       {{"l", {true, 0, 0, true}}, {"l/in", {false, 1}}},
       {{"l", {true, 0, 0, true}}, {"l/in", {false, 300}}, {"l/more", {false, 9}}},
       50,
       "",
       "",
       "",
       "",
       0,
       0,
       0},
      {"a name that changed only in letter case is one gone and one new item",
       {{"Report.txt", {false, 7}}},
       {{"report.txt", {false, 7}}},
       50,
       "",
       "1 /data/report.txt 0>7",
       "2 /data/Report.txt 7>0",
       "",
       1,
       1,
       0},
      {"ties at the cut keep the order made; counters count all",
       {},
       {{"t0", {false, 3}},
        {"t1", {false, 3}},
        {"t2", {false, 3}},
        {"t3", {false, 3}},
        {"t4", {false, 3}},
        {"t5", {false, 3}},
        {"t6", {false, 3}},
        {"t7", {false, 3}},
        {"t8", {false, 3}},
        {"z", {false, 4}}},
       2,
       "",
       "1 /data/z 0>4 | 1 /data/t0 0>3",
       "",
       "",
       10,
       0,
       0},
  };
  for (const Case& c : cases) {
    // No style is passed, so the default applies: paths with forward slashes and names that differ
    // in case kept apart.
    const ScanDiff d = diff_scan_trees(build(c.before), build(c.after), c.limit);
    EXPECT_EQ(show(d.folders), c.folders) << c.what;
    EXPECT_EQ(show(d.added), c.added) << c.what;
    EXPECT_EQ(show(d.removed), c.removed) << c.what;
    EXPECT_EQ(show(d.resized), c.resized) << c.what;
    EXPECT_EQ(d.added_files, c.added_files) << c.what;
    EXPECT_EQ(d.removed_files, c.removed_files) << c.what;
    EXPECT_EQ(d.resized_files, c.resized_files) << c.what;
  }
}

TEST(DiffScanTrees, WindowsStylePairsNamesAcrossLetterCase) {
  // The folder name differs in the case of two letters outside ASCII, so folding only A to Z would
  // not pair it. Report.TXT keeps its size and gives no row, and the resized row shows the new
  // tree's spelling.
  const Tree o = TreeBuilder("C:\\").file("Report.TXT", 7).file("Ünï/a", 1).build();
  const Tree n = TreeBuilder("C:\\").file("report.txt", 7).file("ünÏ/a", 2).build();
  const ScanDiff d = diff_scan_trees(o, n, 50, kWindowsStyle);
  EXPECT_TRUE(d.added.empty() && d.removed.empty());
  EXPECT_EQ(show(d.resized), "3 C:\\ünÏ\\a 1>2");
  EXPECT_EQ(d.delta, 1);
}

TEST(DiffScanTrees, RowsCarryIdsOfTheNewTreeAndTotals) {
  const Tree o = build({{"keep/a", {false, 10}}, {"gone", {false, 4}}});
  const Tree n = build({{"fresh", {false, 1}}, {"keep/a", {false, 12}}});
  const ScanDiff d = diff_scan_trees(o, n, 50);
  ASSERT_EQ(d.resized.size(), 1u);
  // The id is looked up in the new tree, because the same path may have another id in the old one.
  EXPECT_EQ(*find_by_path(n, "/data/keep/a"), *d.resized[0].id);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(*find_by_path(n, "/data/fresh"), *d.added[0].id);
  // 10 + 4 against 12 + 1: the total falls by one, so the delta must come out as -1 although both
  // sizes are unsigned.
  EXPECT_EQ(d.old_total, 14u);
  EXPECT_EQ(d.new_total, 13u);
  EXPECT_EQ(d.delta, -1);
}

TEST(ChangesSlot, AnOlderScanNeverReplacesANewerOnesContent) {
  ChangesSlot slot;
  EXPECT_TRUE(slot.set_computing(5));
  // The same scan id may write again, which lets scan 5 go from computing to ready. The lower ids
  // 4 and 3 are refused, and the read below shows that they changed nothing.
  EXPECT_TRUE(slot.set_ready(5, 100, 200, ScanDiff{}));
  EXPECT_FALSE(slot.set_none(4));
  EXPECT_FALSE(slot.set_computing(3));
  ChangesSnapshot s = slot.read();
  EXPECT_EQ(*s.scan_id, 5u);
  EXPECT_EQ(s.state, ChangesState::Ready);
  EXPECT_EQ(s.prev_at, 100u);
  EXPECT_TRUE(s.diff.has_value());
  // A newer scan takes over the slot even when it has nothing to show, and the diff of scan 5 must
  // go with it.
  EXPECT_TRUE(slot.set_none(6));
  s = slot.read();
  EXPECT_EQ(s.state, ChangesState::None);
  EXPECT_FALSE(s.diff.has_value());
}

}  // namespace
}  // namespace kv
