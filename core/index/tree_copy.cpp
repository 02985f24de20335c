#include "core/index/tree_copy.h"

namespace kv {

namespace {

size_t with_slack(size_t n) { return n == 0 ? 0 : n + n / 16 + 1024; }

}  // namespace

TreeCopySize tree_copy_size(const Tree& tree) {
  return TreeCopySize{tree.nodes.size(), tree.names.size(), tree.child_order.size(),
                      tree.file_refs.size()};
}

Tree room_for_tree_copy(const TreeCopySize& size) {
  // Sizing the containers writes every element, which is what touches the pages; the copy
  // then assigns over them without allocating.
  Tree room;
  room.nodes.resize(with_slack(size.nodes));
  room.names.resize(with_slack(size.names));
  room.child_order.resize(with_slack(size.child_order));
  room.file_refs.resize(with_slack(size.file_refs));
  return room;
}

// Every member is copied by name below; a member added to Tree changes its size and stops the
// build here until it is copied too (the size is that of this standard library).
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(Tree) == 264, "copy_tree_into copies every member of Tree by name");
#endif

void copy_tree_into(const Tree& from, Tree& room) {
  room.nodes.assign(from.nodes.begin(), from.nodes.end());
  room.names.assign(from.names);
  room.child_order.assign(from.child_order.begin(), from.child_order.end());
  room.file_refs.assign(from.file_refs.begin(), from.file_refs.end());
  room.extensions = from.extensions;
  room.tag_map = from.tag_map;
  room.excluded = from.excluded;
  room.generation = from.generation;
  room.tag_refresh_generation = from.tag_refresh_generation;
  room.tag_refresh_counter = from.tag_refresh_counter;
  room.finalized = from.finalized;
}

}  // namespace kv
