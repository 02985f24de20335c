/*
 * Filters and orders lists of node ids and turns them into records, reading size, path and
 * liveness from the tree at the moment of the call. The filters return a new vector in input
 * order, while the sorts rearrange the caller's vector in place. Rows come from list_row, which
 * copies its text, so a finished record no longer needs the tree.
 */
#include "core/index/node_lists.h"

#include <algorithm>

#include "core/frame/i18n.h"
#include "core/index/rows.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

std::vector<NodeId> live_ids(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<NodeId> out;
  for (NodeId id : ids)
    if (tree.node(id).is_live()) out.push_back(id);
  return out;
}

std::vector<NodeId> too_big_for_bin(const Tree& tree, const std::vector<NodeId>& ids,
                                    std::optional<uint64_t> capacity, bool disabled) {
  if (disabled) return ids;
  std::vector<NodeId> out;
  // Unknown is not zero: a capacity of 0 would return every item of at least one byte.
  if (!capacity) return out;
  for (NodeId id : ids)
    if (tree.node(id).size > *capacity) out.push_back(id);
  return out;
}

void sort_ids_by_path(const Tree& tree, std::vector<NodeId>& ids) {
  // Keys once per id rather than two paths per comparison.
  std::vector<std::pair<std::string, NodeId>> keyed;
  keyed.reserve(ids.size());
  for (NodeId id : ids) keyed.emplace_back(lower_text(full_path(tree, id)), id);
  // Two paths that differ only in case, such as A.txt and a.txt, have equal keys and may come out
  // either way round.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].second;
}

void sort_broken_by_size(const Tree& tree, std::vector<BrokenFinding>& findings) {
  std::sort(findings.begin(), findings.end(), [&](const BrokenFinding& a, const BrokenFinding& b) {
    return tree.node(a.id).size > tree.node(b.id).size;
  });
}

std::vector<DamagedCheckTarget> damaged_check_targets(
    const Tree& tree, std::vector<std::pair<NodeId, uint8_t>>&& chosen) {
  std::vector<DamagedCheckTarget> out;
  out.reserve(chosen.size());
  // The check opens each file, so the path carries its exact bytes.
  for (auto& [id, kind] : chosen)
    out.push_back(DamagedCheckTarget{node_path_bytes(tree, id), id, kind});
  // An rvalue reference moves nothing by itself, so this is what empties the caller's vector.
  chosen.clear();
  return out;
}

BrokenRow broken_row(const Tree& tree, const BrokenFinding& f) {
  return BrokenRow{list_row(tree, f.id), translate(f.why_key)};
}

RowGroup row_group(const Tree& tree, std::vector<NodeId> ids, size_t limit) {
  RowGroup g;
  g.total = ids.size();
  for (NodeId id : ids) g.bytes += tree.node(id).size;
  for (size_t i = 0; i < ids.size() && i < limit; ++i) g.rows.push_back(list_row(tree, ids[i]));
  // Moved last, as the loops above still read it.
  g.ids = std::move(ids);
  return g;
}

}  // namespace kv
