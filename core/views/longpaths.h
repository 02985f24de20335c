// Files whose full path is longer than what many Windows programs can open.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/tree.h"

namespace kv {

inline constexpr uint64_t kLongPathLimit = 260;
inline constexpr uint64_t kLongPathRowsMax = 5000;

// UTF-16 code units of a name's text (an ill-formed byte counts as one U+FFFD).
uint64_t utf16_units(std::string_view bytes);

// (file id, path length) of every live file below `id` longer than `limit`, longest first,
// equal lengths by smaller id; the caller holds the index lock.
std::vector<std::pair<NodeId, uint64_t>> long_path_files(const Tree& tree, NodeId id,
                                                         uint64_t limit, size_t max_count);

// The same fed by the visits of a walk below `id` (walk_subtree_linear's, or a sliced one's),
// so that the walk can release the index lock between slices. `visit` answers whether to enter
// the node. Made and fed with the lock held; `id` is below the node count.
class LongPathCollector {
 public:
  LongPathCollector(const Tree& tree, NodeId id, uint64_t limit);
  bool visit(const Tree& tree, NodeId cur, const Node& n);
  std::vector<std::pair<NodeId, uint64_t>> take(size_t max_count);

 private:
  NodeId id_;
  uint64_t limit_;
  uint64_t start_len_ = 0;
  std::vector<uint32_t> len_;  // the path length of every folder entered, by id from the start
  std::vector<std::pair<NodeId, uint64_t>> found_;
};

}  // namespace kv
