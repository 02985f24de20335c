#include "core/index/child_order.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/index/tree_ops.h"

namespace kv {

uint64_t metric_value(const Node& n, Metric m) {
  switch (m) {
    case Metric::Alloc: return n.alloc;
    case Metric::Files: return n.is_dir() ? n.files : 1;
    case Metric::Size:
    default: return n.size;
  }
}

bool child_order_usable(const Tree& tree, NodeId id) {
  if (!tree.finalized || tree.child_order.size() != tree.node_count()) return false;
  const Node& n = tree.node(id);
  if (n.first_child == kNoNode) return true;
  if (static_cast<uint64_t>(n.first_child) + n.child_count > tree.child_order.size()) return false;
  for (uint32_t j = 0; j < n.child_count; ++j) {
    uint32_t c = tree.child_order[n.first_child + j];
    if (c >= tree.node_count() || tree.node(c).parent != id) return false;
  }
  return true;
}

namespace {

ChildList live_children(const Tree& tree, NodeId id) {
  ChildList out;
  const Node& n = tree.node(id);
  if (n.first_child == kNoNode) return out;
  out.reserve(n.child_count);
  for (uint32_t j = 0; j < n.child_count; ++j) {
    NodeId c = n.first_child + j;
    if (tree.node(c).is_live()) out.push_back(c);
  }
  return out;
}

ChildList order_slice(const Tree& tree, NodeId id, size_t limit) {
  ChildList out;
  const Node& n = tree.node(id);
  if (n.first_child == kNoNode) return out;
  for (uint32_t j = 0; j < n.child_count && out.size() < limit; ++j) {
    NodeId c = tree.child_order[n.first_child + j];
    if (tree.node(c).is_live()) out.push_back(c);
  }
  return out;
}

}  // namespace

ChildList sorted_children(const Tree& tree, NodeId id, SortKey sort, bool desc) {
  if (sort == SortKey::Size && desc && child_order_usable(tree, id)) return order_slice(tree, id, SIZE_MAX);
  ChildList ids = live_children(tree, id);
  const auto& N = tree.nodes;
  switch (sort) {
    case SortKey::Size:
      std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].size != N[b].size ? N[a].size < N[b].size : a > b;
      });
      break;
    case SortKey::Alloc:
      std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].alloc != N[b].alloc ? N[a].alloc < N[b].alloc : a > b;
      });
      break;
    case SortKey::Name: {
      auto keys = name_keys_of_ids(tree, ids);
      std::sort(keys.begin(), keys.end());
      for (size_t i = 0; i < keys.size(); ++i) ids[i] = keys[i].second;
      break;
    }
    case SortKey::Files:
      std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].files != N[b].files ? N[a].files < N[b].files : N[a].size < N[b].size;
      });
      break;
    case SortKey::Dirs:
      std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].dirs != N[b].dirs ? N[a].dirs < N[b].dirs : N[a].size < N[b].size;
      });
      break;
    case SortKey::Mtime:
      std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].mtime != N[b].mtime ? N[a].mtime < N[b].mtime : a < b;
      });
      break;
  }
  if (desc) std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<NodeId> select_top_children(const Tree& tree, NodeId id, size_t k) {
  if (k == 0) return {};
  if (child_order_usable(tree, id)) return order_slice(tree, id, k);
  ChildList ids = live_children(tree, id);
  auto before = [&](NodeId a, NodeId b) {
    uint64_t sa = tree.node(a).size, sb = tree.node(b).size;
    return sa != sb ? sa > sb : a < b;
  };
  if (ids.size() > k) {
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k - 1), ids.end(), before);
    ids.resize(k);
  }
  std::sort(ids.begin(), ids.end(), before);
  return ids;
}

std::shared_ptr<const ChildList> cached_child_order(ChildOrderCache& cache, uint64_t index_generation,
                                                    const Tree& tree, NodeId id, SortKey sort, bool desc) {
  std::lock_guard lk(cache.mutex);
  if (cache.filled && cache.index_generation == index_generation && cache.node == id && cache.sort == sort &&
      cache.desc == desc && cache.tree_generation == tree.generation)
    return cache.list;
  cache.list = std::make_shared<const ChildList>(sorted_children(tree, id, sort, desc));
  cache.filled = true;
  cache.index_generation = index_generation;
  cache.tree_generation = tree.generation;
  cache.node = id;
  cache.sort = sort;
  cache.desc = desc;
  return cache.list;
}

}  // namespace kv
