// The names of some nodes and of every folder above them, copied out of the tree under the index
// lock, so that their paths (the text that costs most to make) are made after it is released.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

class PathTable {
 public:
  PathTable() = default;
  // The caller holds the index lock; every id is below the node count.
  PathTable(const Tree& tree, std::span<const NodeId> ids);

  size_t size() const { return slots_.size(); }
  // The exact bytes of the k-th id's path, as node_path_bytes makes them.
  std::string bytes(size_t k) const;
  // Its display path, as full_path makes it.
  std::string display(size_t k, const PathStyle& style = kNativeStyle) const;
  // The exact bytes of its own name.
  std::string_view name(size_t k) const;
  // The positions 0..size()-1 in the order the index's depth-first walk meets their ids (a
  // folder before what is below it, its children from the last to the first), for the lists
  // whose order is that walk's although they were gathered in id order.
  std::vector<size_t> walk_order() const;
  // The names below the `above`-th id down to the k-th, joined by `sep` (each lower-cased by
  // `fold` when given); empty when the k-th is not below it.
  std::string relative(size_t k, size_t above, char sep,
                       std::string (*fold)(std::string_view) = nullptr) const;

 private:
  struct Entry {
    uint32_t parent;  // an index into entries_, or kNoNode above the root
    uint32_t name_offset;
    uint32_t name_len;
  };
  template <class Append>
  std::string join(size_t k, char sep, Append append) const;

  std::vector<Entry> entries_;
  std::vector<NodeId> node_of_;  // each entry's node, when entries are not the nodes themselves
  std::vector<uint32_t> slots_;  // the k-th id's entry
  std::string names_;
};

}  // namespace kv
