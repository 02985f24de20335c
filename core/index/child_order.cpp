/*
 * Lists a folder's live children in a requested order, picks its largest ones and remembers the
 * last listing built. A folder's children occupy consecutive ids from first_child, and
 * tree.child_order holds an order for the same range of positions. Size descending is read
 * straight from that stored order when it passes the checks; other requests collect the live ids
 * and sort them. The cache in front has one slot, guarded by its own mutex.
 */
#include "core/index/child_order.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <tbb/parallel_sort.h>

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

uint64_t metric_value(const Node& n, Metric m) {
  switch (m) {
    case Metric::Alloc:
      return n.alloc;
    case Metric::Files:
      return n.is_dir() ? n.files : 1;
    case Metric::Size:
    default:
      return n.size;
  }
}

// Accepts the stored order only if the tree is finalized, there is one slot per node, and each
// slot of this folder names a node whose parent is this folder. The sizes are not compared, so
// whatever fills child_order must keep it largest first.
bool child_order_usable(const Tree& tree, NodeId id) {
  if (!tree.finalized || tree.child_order.size() != tree.node_count()) return false;
  const Node& n = tree.node(id);
  if (n.first_child == kNoNode) return true;
  // Widened to 64 bits so that a large first_child plus the count cannot wrap and pass the bound.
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

// The limit counts live entries, not slots read. Slots are indexed unchecked, so
// child_order_usable must have accepted the folder first.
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

// The first k live entries of the stored order, checked entry by entry as they are read, so
// a damaged order is never trusted and a large folder is not scanned for five children.
std::optional<ChildList> checked_top_slice(const Tree& tree, NodeId id, size_t k) {
  // No value means the order cannot be used and the caller must sort; an empty list is a valid
  // answer for a folder without live children.
  if (!tree.finalized || tree.child_order.size() != tree.node_count()) return std::nullopt;
  const Node& n = tree.node(id);
  ChildList out;
  if (n.first_child == kNoNode) return out;
  if (static_cast<uint64_t>(n.first_child) + n.child_count > tree.child_order.size())
    return std::nullopt;
  for (uint32_t j = 0; j < n.child_count && out.size() < k; ++j) {
    const uint32_t c = tree.child_order[n.first_child + j];
    if (c >= tree.node_count() || tree.node(c).parent != id) return std::nullopt;
    if (tree.node(c).is_live()) out.push_back(c);
  }
  return out;
}

// Large folders are sorted on the data-parallel pool; every key here is a total order (ids
// break the ties) or leaves ties open, so the result does not depend on the split.
constexpr size_t kParallelSortFrom = 16384;

template <class It, class Less>
void sort_range(It first, It last, Less less) {
  if (static_cast<size_t>(last - first) >= kParallelSortFrom)
    tbb::parallel_sort(first, last, less);
  else
    std::sort(first, last, less);
}

}  // namespace

ChildList sorted_children(const Tree& tree, NodeId id, SortKey sort, bool desc) {
  // Needs no sort, only a pass over the folder's slots that drops nodes no longer live.
  if (sort == SortKey::Size && desc && child_order_usable(tree, id))
    return order_slice(tree, id, SIZE_MAX);
  ChildList ids = live_children(tree, id);
  const auto& N = tree.nodes;
  switch (sort) {
    case SortKey::Size:
      sort_range(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        // Ties put the higher id first because descending order comes from the reversal below:
        // equal sizes with ids 4 and 7 sort as 7, 4 and reverse to 4, 7, the tie order
        // select_top_children uses.
        return N[a].size != N[b].size ? N[a].size < N[b].size : a > b;
      });
      break;
    case SortKey::Alloc:
      sort_range(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].alloc != N[b].alloc ? N[a].alloc < N[b].alloc : a > b;
      });
      break;
    case SortKey::Name: {
      // All keys in one buffer, built once per child.
      std::string arena, key;
      struct Keyed {
        // Offsets rather than views, since the arena may move its bytes each time it grows; views
        // are taken only once it is complete.
        uint32_t off, len;
        NodeId id;
      };
      std::vector<Keyed> keyed;
      keyed.reserve(ids.size());
      for (NodeId c : ids) {
        lower_text_into(node_name_text(tree, c), key);
        keyed.push_back(
            Keyed{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(key.size()), c});
        arena += key;
      }
      const std::string_view all(arena);
      sort_range(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        int c = all.substr(a.off, a.len).compare(all.substr(b.off, b.len));
        return c != 0 ? c < 0 : a.id < b.id;
      });
      for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].id;
      break;
    }
    case SortKey::Files:
      sort_range(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].files != N[b].files ? N[a].files < N[b].files : N[a].size < N[b].size;
      });
      break;
    case SortKey::Dirs:
      sort_range(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].dirs != N[b].dirs ? N[a].dirs < N[b].dirs : N[a].size < N[b].size;
      });
      break;
    case SortKey::Mtime:
      sort_range(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
        return N[a].mtime != N[b].mtime ? N[a].mtime < N[b].mtime : a < b;
      });
      break;
  }
  // Reversing also flips the tie-breaks, so equal names run from low id to high when ascending and
  // from high to low when descending.
  if (desc) std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<NodeId> select_top_children(const Tree& tree, NodeId id, size_t k) {
  if (k == 0) return {};
  if (auto top = checked_top_slice(tree, id, k)) return *top;
  ChildList ids = live_children(tree, id);
  auto before = [&](NodeId a, NodeId b) {
    uint64_t sa = tree.node(a).size, sb = tree.node(b).size;
    return sa != sb ? sa > sb : a < b;
  };
  // nth_element gathers the k largest at the front in no particular order, which leaves only k
  // entries to sort instead of the whole folder. Position k - 1 exists because k is at least 1
  // here.
  if (ids.size() > k) {
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k - 1), ids.end(),
                     before);
    ids.resize(k);
  }
  std::sort(ids.begin(), ids.end(), before);
  return ids;
}

// The lock is held while sorting, so a second caller with the same request waits and then reuses
// the list. A rebuild replaces the pointer and leaves the old list untouched, so a caller still
// holding it can go on reading.
std::shared_ptr<const ChildList> cached_child_order(ChildOrderCache& cache,
                                                    uint64_t index_generation, const Tree& tree,
                                                    NodeId id, SortKey sort, bool desc) {
  std::lock_guard lk(cache.mutex);
  // Both generations must match along with folder, sort and direction; a tree change that leaves
  // them both as they were would keep serving the old listing.
  if (cache.filled && cache.index_generation == index_generation && cache.node == id &&
      cache.sort == sort && cache.desc == desc && cache.tree_generation == tree.generation)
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
