#include "core/index/tree_copy.h"

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/os/memory.h"

namespace kv {

namespace {

size_t with_slack(size_t n) { return n == 0 ? 0 : n + n / 16 + 1024; }

// Sizes a container with its pages backed first, by several threads at once: handing out a
// page, which the system zeroes, is most of the cost, and one thread faulting them in one by one
// takes five times as long. Sizing then writes into backed pages only.
template <class C>
void make_room(C& c, size_t n) {
  c.reserve(n);
  char* at = reinterpret_cast<char*>(c.data());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n * sizeof(*c.data()), size_t{4} << 20),
                    [&](const tbb::blocked_range<size_t>& r) {
                      os::prefault_writable(at + r.begin(), r.end() - r.begin());
                    });
  c.resize(n);
}

// Copies the part of one array that falls in [*at, *at + budget) of the running byte count
// that starts at `base`; moves `*at` on and answers the bytes copied.
template <class T>
size_t copy_part(const T* from, T* to, size_t count, size_t base, size_t& at, size_t budget) {
  const size_t bytes = count * sizeof(T);
  if (at < base || at >= base + bytes || budget == 0) return 0;
  const size_t first = (at - base) / sizeof(T);
  const size_t n = std::min(count - first, std::max<size_t>(budget / sizeof(T), 1));
  std::copy(from + first, from + first + n, to + first);
  at = base + (first + n) * sizeof(T);
  return n * sizeof(T);
}

}  // namespace

TreeCopySize tree_copy_size(const Tree& tree) {
  return TreeCopySize{tree.nodes.size(), tree.names.size(), tree.child_order.size(),
                      tree.file_refs.size()};
}

Tree room_for_tree_copy(const TreeCopySize& size) {
  // The copy then assigns over the elements without allocating.
  Tree room;
  make_room(room.nodes, with_slack(size.nodes));
  make_room(room.names, with_slack(size.names));
  make_room(room.child_order, with_slack(size.child_order));
  make_room(room.file_refs, with_slack(size.file_refs));
  return room;
}

// Every member is copied by name below; a member added to Tree changes its size and stops the
// build here until it is copied too (the size is that of this standard library).
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(Tree) == 264, "copy_tree_into copies every member of Tree by name");
#endif

void copy_tree_into(const Tree& from, Tree& room) {
  TreeCopier copier(from, room);
  copier.step(from, 0);
}

TreeCopier::TreeCopier(const Tree& from, Tree& room) : room_(room) {
  // Sizing within the room's capacity only writes what it adds; beyond it the container grows.
  room.nodes.resize(from.nodes.size());
  room.names.resize(from.names.size());
  room.child_order.resize(from.child_order.size());
  room.file_refs.resize(from.file_refs.size());
}

bool TreeCopier::step(const Tree& from, size_t bytes) {
  size_t budget = bytes == 0 ? SIZE_MAX : bytes;
  size_t base = 0;
  auto part = [&](const auto* src, auto* dst, size_t count) {
    budget -= std::min(budget, copy_part(src, dst, count, base, done_, budget));
    base += count * sizeof(*src);
  };
  part(from.nodes.data(), room_.nodes.data(), from.nodes.size());
  part(from.names.data(), room_.names.data(), from.names.size());
  part(from.child_order.data(), room_.child_order.data(), from.child_order.size());
  part(from.file_refs.data(), room_.file_refs.data(), from.file_refs.size());
  if (done_ < base) return false;
  Tree& room = room_;
  room.extensions = from.extensions;
  room.tag_map = from.tag_map;
  room.excluded = from.excluded;
  room.generation = from.generation;
  room.tag_refresh_generation = from.tag_refresh_generation;
  room.tag_refresh_counter = from.tag_refresh_counter;
  room.finalized = from.finalized;
  return true;
}

}  // namespace kv
