#include "core/views/analysis.h"

#include <algorithm>
#include <map>
#include <queue>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {
constexpr uint64_t kBandBounds[kAgeBands - 1] = {2592000, 15724800, 31536000, 94608000};
constexpr const char* kBandKeys[kAgeBands] = {"age.lt1m", "age.1to6m", "age.6to12m", "age.1to3y",
                                              "age.gt3y"};
}  // namespace

int age_band(uint32_t mtime, uint64_t now) {
  const uint64_t age = now > mtime ? now - mtime : 0;
  for (int i = 0; i < kAgeBands - 1; ++i)
    if (age < kBandBounds[i]) return i;
  return kAgeBands - 1;
}

std::string breakdown_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t n = name.size() - dot - 1;
  if (n < 1 || n > 15) return {};
  std::string ext = lossy_utf8(name.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

std::vector<AgeRow> age_breakdown(const Tree& tree, NodeId id, uint64_t now) {
  std::vector<AgeRow> rows(kAgeBands);
  walk_live(tree, id, [&](NodeId, const Node& n) {
    AgeRow& r = rows[static_cast<size_t>(age_band(n.mtime, now))];
    r.size += n.size;
    ++r.files;
  });
  for (int i = 0; i < kAgeBands; ++i) rows[static_cast<size_t>(i)].label = translate(kBandKeys[i]);
  return rows;
}

std::vector<CategoryRow> type_breakdown(const Tree& tree, NodeId id) {
  struct Sum {
    uint64_t size = 0, files = 0;
  };
  Sum sums[10];
  std::map<std::string, Sum> exts[10];
  walk_live(tree, id, [&](NodeId fid, const Node& n) {
    const uint8_t c = n.category();
    sums[c].size += n.size;
    ++sums[c].files;
    Sum& e = exts[c][breakdown_extension(tree.name_bytes(fid))];
    e.size += n.size;
    ++e.files;
  });
  std::vector<CategoryRow> out;
  for (uint8_t c = 0; c < 10; ++c) {
    if (sums[c].files == 0) continue;
    CategoryRow row{c, sums[c].size, sums[c].files, {}};
    for (auto& [ext, s] : exts[c]) row.exts.push_back(ExtRow{ext, s.size, s.files});
    std::stable_sort(row.exts.begin(), row.exts.end(),
                     [](const ExtRow& a, const ExtRow& b) { return a.size > b.size; });
    if (row.exts.size() > kExtRowsMax) row.exts.resize(kExtRowsMax);
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CategoryRow& a, const CategoryRow& b) { return a.size > b.size; });
  return out;
}

std::vector<NodeId> top_files(const Tree& tree, NodeId id, uint64_t limit,
                              std::optional<std::pair<uint64_t, uint64_t>> age,
                              std::optional<uint64_t> cat) {
  using Pair = std::pair<uint64_t, NodeId>;
  std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>> heap;
  walk_live(tree, id, [&](NodeId fid, const Node& n) {
    if (age && static_cast<uint64_t>(age_band(n.mtime, age->second)) != age->first) return;
    if (cat && n.category() != *cat) return;
    heap.emplace(n.size, fid);
    if (heap.size() > limit) heap.pop();
  });
  std::vector<NodeId> out(heap.size());
  for (size_t i = heap.size(); i-- > 0;) {
    out[i] = heap.top().second;
    heap.pop();
  }
  return out;
}

}  // namespace kv
