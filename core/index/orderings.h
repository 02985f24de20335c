// Orders shared by the lists of many subsystems, and the bounded buffer that keeps only the
// largest rows of a long comparison.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/index/search.h"
#include "core/index/tree.h"

namespace kv {

// One row of the comparison of two scans.
struct ChangeRow {
  std::string path;
  std::optional<NodeId> id;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  int64_t delta = 0;  // new minus old
  bool folder = false;
  uint8_t kind = 0;  // 1 added, 2 removed, 3 resized
};

struct ChangeBuffer {
  std::vector<ChangeRow> rows;
  size_t limit = 0;
};

struct IdTag {
  NodeId id = 0;
  uint32_t tag = 0;
};
struct IdValue {
  NodeId id = 0;
  uint64_t value = 0;
};
struct NamedTotal {
  std::string name;
  uint64_t total = 0;
};

// Size largest first, the larger id first on ties (search results, largest files).
inline bool size_id_before(const Match& a, const Match& b) {
  return a.size != b.size ? a.size > b.size : a.id > b.id;
}
// Value largest first, the smaller id first on ties (long paths).
inline bool id_value_before(const IdValue& a, const IdValue& b) {
  return a.value != b.value ? a.value > b.value : a.id < b.id;
}
// Change rows: the larger of the two sizes, largest first; the size change's magnitude.
inline uint64_t change_max_size(const ChangeRow& r) { return std::max(r.old_size, r.new_size); }
inline uint64_t change_magnitude(const ChangeRow& r) {
  return r.delta < 0 ? 0 - static_cast<uint64_t>(r.delta) : static_cast<uint64_t>(r.delta);
}

// Node ids by size, largest first: unstable, or keeping the input order of equal sizes.
void sort_ids_by_size(const Tree& tree, std::vector<NodeId>& ids);
void stable_sort_ids_by_size(const Tree& tree, std::vector<NodeId>& ids);
void stable_sort_id_tags_by_size(const Tree& tree, std::vector<IdTag>& items);
void stable_sort_by_abs_delta(std::vector<ChangeRow>& rows);
void stable_sort_by_max_size(std::vector<ChangeRow>& rows);
void stable_sort_named_totals(std::vector<NamedTotal>& items);
// Records whose total is read by `total_of`, largest first, equal totals in input order.
template <class T, class TotalOf>
void stable_sort_by_total(std::vector<T>& items, TotalOf total_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return total_of(a) > total_of(b); });
}

// Path order: lower-cased full paths compared as UTF-8 bytes, a prefix first.
bool node_path_less(const Tree& tree, NodeId a, NodeId b);

// Stable sort by the larger size, then a cut to the limit.
void prune_change_rows(std::vector<ChangeRow>& rows, size_t limit);
// Counts every live file under the node and collects it as an added row; the buffer is pruned
// whenever it holds more than four times its limit.
void collect_top_files(const Tree& tree, NodeId id, uint64_t& files, ChangeBuffer& buffer);

}  // namespace kv
