// The listing order of a folder's children and the one-slot cache of the last sorted list.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/index/tree.h"

namespace kv {

enum class SortKey : uint8_t { Size = 0, Alloc = 1, Name = 2, Files = 3, Dirs = 4, Mtime = 5 };
// The names of the keys as commands give them, indexed by the enumeration's value.
inline constexpr std::array<const char*, 6> kSortKeyNames = {"size",  "alloc", "name",
                                                             "files", "dirs",  "mtime"};

enum class Metric : uint8_t { Size = 0, Alloc = 1, Files = 2 };
inline constexpr std::array<const char*, 3> kMetricNames = {"size", "alloc", "files"};

using ChildList = std::vector<NodeId>;

// The node's value for size bars: size, allocated bytes, or files below (1 for a file).
uint64_t metric_value(const Node& n, Metric m);

// True when the tree's stored child order can be used for the node's slots: it has one entry
// per node and the node's slice holds its own children (a damaged saved index may not).
bool child_order_usable(const Tree& tree, NodeId id);

// Live children of a node in the order of the key; descending is the exact reverse.
ChildList sorted_children(const Tree& tree, NodeId id, SortKey sort, bool desc);

// The five largest live children, largest first, ties by the lower id.
std::vector<NodeId> select_top_children(const Tree& tree, NodeId id, size_t k = 5);

struct ChildOrderCache {
  std::mutex mutex;
  bool filled = false;
  uint64_t index_generation = 0;
  uint64_t tree_generation = 0;
  std::shared_ptr<const ChildList> list;
  NodeId node = kNoNode;
  SortKey sort = SortKey::Size;
  bool desc = false;
};

// The shared list for (node, sort, desc) of this tree, reused while neither the index nor the
// tree changed. The caller holds the index lock while it calls and reads the nodes.
std::shared_ptr<const ChildList> cached_child_order(ChildOrderCache& cache,
                                                    uint64_t index_generation, const Tree& tree,
                                                    NodeId id, SortKey sort, bool desc);

}  // namespace kv
