/*
 * Answers browsing queries on a tree by combining the cached listing order with figures read from
 * the nodes. A page and a child's position both go through cached_child_order, so with the same
 * folder, sort and direction they agree on every index. The cache holds a single listing, so
 * switching folder or sort rebuilds it.
 */
#include "core/index/browse.h"

#include <algorithm>

#include "core/index/tree_ops.h"

namespace kv {

ChildrenPage children_page(ChildOrderCache& cache, uint64_t index_generation, const Tree& tree,
                           const ChildrenRequest& req) {
  auto list = cached_child_order(cache, index_generation, tree, req.id, req.sort, req.desc);
  ChildrenPage p;
  p.total = static_cast<uint32_t>(list->size());
  // The sum is taken in 64 bits: offset 4294967290 with limit 10 gives 4294967300, capped to
  // 4294967295 instead of wrapping to 4. An offset past the end, say 50 of 20, becomes 20 and
  // yields no rows.
  const uint64_t end_sum = std::min<uint64_t>(uint64_t{req.offset} + req.limit, UINT32_MAX);
  p.offset = std::min(req.offset, p.total);
  const auto end = static_cast<uint32_t>(std::min<uint64_t>(p.total, end_sum));
  if (end > p.offset) p.rows.reserve(end - p.offset);
  for (uint32_t i = p.offset; i < end; ++i) p.rows.push_back(node_row(tree, (*list)[i]));
  p.top5_ids = select_top_children(tree, req.id);
  for (NodeId x : p.top5_ids) p.top5_sum += tree.node(x).size;
  if (!p.top5_ids.empty()) p.max_size = tree.node(p.top5_ids.front()).size;
  const Node& folder = tree.node(req.id);
  p.parent_size = folder.size;
  p.parent_value = metric_value(folder, req.metric);
  p.max_value = p.max_size;
  // For size, the first of the top children already is the maximum; another metric may peak
  // anywhere, so the whole listing is scanned.
  if (req.metric != Metric::Size) {
    p.max_value = 0;
    for (NodeId x : *list)
      p.max_value = std::max(p.max_value, metric_value(tree.node(x), req.metric));
  }
  p.generation = tree.generation;
  return p;
}

std::optional<uint32_t> child_position(ChildOrderCache& cache, uint64_t index_generation,
                                       const Tree& tree, NodeId parent, NodeId child, SortKey sort,
                                       bool desc) {
  auto list = cached_child_order(cache, index_generation, tree, parent, sort, desc);
  auto it = std::find(list->begin(), list->end(), child);
  if (it == list->end()) return std::nullopt;
  return static_cast<uint32_t>(it - list->begin());
}

std::vector<std::pair<std::string, NodeId>> ancestors_of(const Tree& tree, NodeId id) {
  return names_of_ids(tree, chain_from_root(tree, id));
}

}  // namespace kv
