// What the browsing commands read from a locked tree: one page of a folder's children with
// the figures of its size bars, a child's position in a listing, and a node's ancestors.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index/child_order.h"
#include "core/index/rows.h"
#include "core/index/tree.h"

namespace kv {

struct ChildrenRequest {
  NodeId id = 0;
  SortKey sort = SortKey::Size;
  bool desc = false;
  uint32_t offset = 0;
  uint32_t limit = 0;
  Metric metric = Metric::Size;
};

struct ChildrenPage {
  uint32_t total = 0;   // live children of the folder
  uint32_t offset = 0;  // the requested offset, lowered to total
  std::vector<Row> rows;
  uint64_t parent_size = 0;
  std::vector<NodeId> top5_ids;  // by size whatever the sort
  uint64_t top5_sum = 0;
  uint64_t max_size = 0;
  uint64_t parent_value = 0;  // in the requested metric
  uint64_t max_value = 0;     // over every live child, not only the page
  uint64_t generation = 0;
};

// The page of rows [offset, offset + limit) of the folder's listing, the end saturating at
// the largest u32 instead of wrapping. The caller holds the index lock and has checked the id;
// the rows' disk facts are read after the release.
ChildrenPage children_page(ChildOrderCache& cache, uint64_t index_generation, const Tree& tree,
                           const ChildrenRequest& req);

// The 0-based place of `child` in the listing of `parent`; none when it is not a live child.
std::optional<uint32_t> child_position(ChildOrderCache& cache, uint64_t index_generation,
                                       const Tree& tree, NodeId parent, NodeId child, SortKey sort,
                                       bool desc);

// The chain from the root down to the node, each with its display name.
std::vector<std::pair<std::string, NodeId>> ancestors_of(const Tree& tree, NodeId id);

}  // namespace kv
