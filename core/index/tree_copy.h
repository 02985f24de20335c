// A copy of a whole tree, for work that reads all of it for longer than the index lock may be
// held: a job's collection, the cleanup rules, the index file. The copy's memory is taken and
// its pages touched before the lock is taken, so that under the lock the copy is plain memory
// copies (a million files: about 7 ms in all, where copying into fresh memory takes 40, nearly
// all of it page faults), which can be split over several holds.
#pragma once
#include <cstddef>

#include "core/index/tree.h"

namespace kv {

// How much a copy of the tree needs. The caller holds the index lock.
struct TreeCopySize {
  size_t nodes = 0;
  size_t names = 0;
  size_t child_order = 0;
  size_t file_refs = 0;
};
TreeCopySize tree_copy_size(const Tree& tree);

// Memory for a copy of a tree of that size and a little more (a tree may grow between the two
// holds), every page touched. No lock.
Tree room_for_tree_copy(const TreeCopySize& size);

// Makes `room` a copy of `from`, in the memory room_for_tree_copy gave it as far as it
// suffices. The caller holds the index lock of `from`.
void copy_tree_into(const Tree& from, Tree& room);

// The same copy in parts of about `bytes` each, so that the lock can be released between them:
// every step is made with the lock held, on the tree as it was at the first (the same
// tree_mark); a tree that changed needs a new copier. The small members come with the last part.
class TreeCopier {
 public:
  // The caller holds the index lock of `from`.
  TreeCopier(const Tree& from, Tree& room);
  // Copies the next part (all that is left when `bytes` is 0) and answers whether all is copied.
  bool step(const Tree& from, size_t bytes);

 private:
  Tree& room_;
  size_t done_ = 0;  // bytes copied, counted over nodes, names, child order and file references
};

}  // namespace kv
