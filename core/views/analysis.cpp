/*
 * Sums and ranks the live files under one node by age, by category and extension, or by size. The
 * type breakdown runs in two stages: TypeSumsCollector adds files into plain counters while the
 * tree is at hand, then type_rows turns the counters into sorted rows without touching the tree.
 * Age rows are split the same way, with the labels filled in last. The byte figures come from
 * measured, so one Measure holds throughout a result.
 */
#include "core/views/analysis.h"

#include <algorithm>
#include <map>
#include <queue>
#include <unordered_map>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/subtree_walk.h"

namespace kv {

namespace {
// Exclusive upper bounds of 30, 182, 365 and 1095 days of 86400 seconds; the last band has none.
// An age of exactly 2592000 falls in band 1.
constexpr uint64_t kBandBounds[kAgeBands - 1] = {2592000, 15724800, 31536000, 94608000};
constexpr const char* kBandKeys[kAgeBands] = {"age.lt1m", "age.1to6m", "age.6to12m", "age.1to3y",
                                              "age.gt3y"};
}  // namespace

int age_band(uint32_t mtime, uint64_t now) {
  // A time in the future counts as age 0; the unsigned subtraction would otherwise wrap and put
  // the file in the oldest band.
  const uint64_t age = now > mtime ? now - mtime : 0;
  for (int i = 0; i < kAgeBands - 1; ++i)
    if (age < kBandBounds[i]) return i;
  return kAgeBands - 1;
}

std::string breakdown_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A hidden file's leading dot starts its name: .bash_history has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  const size_t n = name.size() - dot - 1;
  if (n < 1 || n > 15) return {};
  std::string ext = lossy_utf8(name.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

std::vector<AgeRow> age_breakdown_bare(const Tree& tree, NodeId id, uint64_t now, Measure m) {
  // One row per band, in band order, even when no file falls in it; label_age_rows counts on that
  // order.
  std::vector<AgeRow> rows(kAgeBands);
  for_each_live_file(tree, id, [&](NodeId, const Node& n) {
    AgeRow& r = rows[static_cast<size_t>(age_band(n.mtime, now))];
    r.size += measured(n, m);
    ++r.files;
  });
  return rows;
}

void label_age_rows(std::vector<AgeRow>& rows) {
  for (size_t i = 0; i < rows.size() && i < kAgeBands; ++i) rows[i].label = translate(kBandKeys[i]);
}

std::vector<AgeRow> age_breakdown(const Tree& tree, NodeId id, uint64_t now, Measure m) {
  std::vector<AgeRow> rows = age_breakdown_bare(tree, id, now, m);
  label_age_rows(rows);
  return rows;
}

TypeSumsCollector::TypeSumsCollector(const Tree& tree, Measure m) : m_(m) {
  // Extension ids stand for the lower-case ASCII text after the last dot, which is what the
  // breakdown shows; only a file without an id needs its name read.
  t_.extensions = tree.extensions.empty() ? std::vector<std::string>{""} : tree.extensions;
  // At least 1, because an empty table was replaced by a single empty text, so slot 0 exists for
  // files without an extension.
  width_ = t_.extensions.size();
  t_.by_ext.assign(width_ * 10, {});
}

void TypeSumsCollector::add(const Tree& tree, NodeId fid, const Node& n) {
  const uint8_t c = n.category();
  const uint64_t v = measured(n, m_);
  TypeSums::Sum& cs = t_.by_cat[c];
  cs.size += v;
  ++cs.files;
  const uint16_t e = n.ext_id();
  TypeSums::Sum* slot = nullptr;
  // An id past the copied table would land in another category's counters or beyond the array, so
  // such a file is counted by its name instead.
  if (e != 0 && e < width_) {
    slot = &t_.by_ext[c * width_ + e];
  } else {
    const std::string_view name = tree.name_bytes(fid);
    const size_t dot = name.rfind('.');
    const size_t len = dot == std::string_view::npos ? 0 : name.size() - dot - 1;
    if (len < 1 || len > 15) {
      slot = &t_.by_ext[c * width_];
    } else {
      key_ = breakdown_extension(name);
      auto it = odd_map_[c].find(key_);
      slot = it != odd_map_[c].end() ? &it->second : &odd_map_[c][key_];
    }
  }
  slot->size += v;
  ++slot->files;
}

// Flattens the odd maps into two parallel lists, then moves the sums out; the collector is spent
// after this call.
TypeSums TypeSumsCollector::take() {
  for (uint8_t c = 0; c < 10; ++c) {
    for (auto& [text, sum] : odd_map_[c]) {
      t_.odd_exts.emplace_back(c, text);
      t_.odd_sums.push_back(sum);
    }
    odd_map_[c].clear();
  }
  return std::move(t_);
}

TypeSums type_sums(const Tree& tree, NodeId id, Measure m) {
  TypeSumsCollector sums(tree, m);
  for_each_live_file(tree, id, [&](NodeId fid, const Node& n) { sums.add(tree, fid, n); });
  return sums.take();
}

std::vector<CategoryRow> type_rows(TypeSums t) {
  const size_t width = t.extensions.size();
  std::map<std::string, TypeSums::Sum> exts[10];
  for (uint8_t c = 0; c < 10; ++c)
    for (size_t e = 0; e < width; ++e) {
      const TypeSums::Sum& s = t.by_ext[c * width + e];
      if (s.files == 0) continue;
      // Joined by text, so an odd extension and an id with the same text end in one row.
      TypeSums::Sum& into = exts[c][t.extensions[e]];
      into.size += s.size;
      into.files += s.files;
    }
  for (size_t k = 0; k < t.odd_exts.size(); ++k) {
    TypeSums::Sum& into = exts[t.odd_exts[k].first][t.odd_exts[k].second];
    into.size += t.odd_sums[k].size;
    into.files += t.odd_sums[k].files;
  }
  std::vector<CategoryRow> out;
  for (uint8_t c = 0; c < 10; ++c) {
    if (t.by_cat[c].files == 0) continue;
    CategoryRow row{c, t.by_cat[c].size, t.by_cat[c].files, {}};
    for (auto& [ext, s] : exts[c]) row.exts.push_back(ExtRow{ext, s.size, s.files});
    // The map hands the rows over in text order, and the stable sort keeps that order among equal
    // sizes.
    std::stable_sort(row.exts.begin(), row.exts.end(),
                     [](const ExtRow& a, const ExtRow& b) { return a.size > b.size; });
    // The category's totals still include the extensions cut here, so its rows can add up to less.
    if (row.exts.size() > kExtRowsMax) row.exts.resize(kExtRowsMax);
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CategoryRow& a, const CategoryRow& b) { return a.size > b.size; });
  return out;
}

std::vector<CategoryRow> type_breakdown(const Tree& tree, NodeId id, Measure m) {
  return type_rows(type_sums(tree, id, m));
}

std::vector<NodeId> top_files(const Tree& tree, NodeId id, uint64_t limit,
                              std::optional<std::pair<uint64_t, uint64_t>> age,
                              std::optional<uint64_t> cat, Measure m) {
  using Pair = std::pair<uint64_t, NodeId>;
  // The smallest kept pair is on top, and the heap never holds more than limit + 1 entries. With
  // limit 2 and sizes 5 and 9 kept, a 7 goes in and the 5 comes out.
  std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>> heap;
  if (limit == 0) return {};
  for_each_live_file(tree, id, [&](NodeId fid, const Node& n) {
    if (age && static_cast<uint64_t>(age_band(n.mtime, age->second)) != age->first) return;
    if (cat && n.category() != *cat) return;
    const Pair p{measured(n, m), fid};
    // A full heap keeps what is larger than its smallest; most files are not.
    if (heap.size() >= limit && !(heap.top() < p)) return;
    heap.push(p);
    if (heap.size() > limit) heap.pop();
  });
  std::vector<NodeId> out(heap.size());
  // Pops run from smallest to largest, so the list is filled from its end. Of two equal sizes the
  // higher id comes first.
  for (size_t i = heap.size(); i-- > 0;) {
    out[i] = heap.top().second;
    heap.pop();
  }
  return out;
}

}  // namespace kv
