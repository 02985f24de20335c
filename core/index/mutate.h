// Changes of a tree after it was built: finalisation, removal, detaching and grafting,
// and publishing a tree built apart from its scan state.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/index/tree.h"

namespace kv {

// For a tree built in one piece (generated or assembled from a list) whose folders still hold
// zeros: adds every node's size, alloc, counts and newest time into its parent, last id first,
// so each folder carries the sums of its subtree. A scan adds them up as it lists instead.
void add_up_totals(Tree& tree);
// Sets every live folder's size, alloc and counts to the sums over its live children again and
// raises its newest time to theirs, for a tree whose totals were changed piecemeal from several
// sides at once (a walk and a deletion or refresh during it).
void recount_totals(Tree& tree);
// Child order (largest first, ties by id) and folder categories; marks the tree finalized.
void finalize_tree(Tree& tree);
// The kind word finalisation gives a folder from the bytes of the live files below it, one sum
// per category: the largest sum's category, ties to the lower code, 0 when nothing lies below.
uint16_t folder_kind_of(const std::array<uint64_t, 10>& bytes_by_category);

// One name of a file that has several (hard links), by the file's identity.
struct LinkedName {
  uint64_t dev = 0;
  uint64_t ino = 0;
  NodeId id = kNoNode;
};
// A file with several names holds its blocks once: of the names given, the one whose path sorts
// first (name by name, by bytes) keeps its allocation and the others' is taken off them and off
// their folders. Sizes stay per name. Names of one file given once are left as they are.
void count_shared_blocks_once(Tree& tree, std::vector<LinkedName> names);
// Marks the node and everything below it removed and takes its totals off every ancestor.
// Returns the node's size; 0 (and no change) for the root, an unknown id or a removed node.
uint64_t remove_subtree(Tree& tree, NodeId id);
// Removes every child of the folder (the scan root included) and returns their total size; the
// folder itself stays.
uint64_t remove_children(Tree& tree, NodeId folder);
// Removes every child of a folder whose content now lives elsewhere and marks it a link.
uint64_t detach_children_as_link(Tree& tree, NodeId folder);
// What a graft onto `folder` needs from the rest of the tree to set its ancestors' categories in
// its own hold, without a pass over the whole tree there: the category sums of each ancestor's
// subtree without the folder's. One reverse pass over the node array gathers them, the pass the
// categories of a whole tree take; it can be taken in slices, each with the lock held on the
// same tree (tree_mark).
class GraftSums {
 public:
  // The caller holds the index lock; `folder` is below the node count.
  GraftSums(const Tree& tree, NodeId folder);
  // Folds in up to `ids` further nodes, from the last id down (every one left when 0).
  void step(const Tree& tree, size_t ids);
  bool done() const { return next_ <= 1; }
  // Whether the pass is done, for this folder and a tree of this many nodes.
  bool ready_for(NodeId folder, size_t node_count) const {
    return done() && folder_ == folder && count_ == node_count;
  }
  // The category sums of a folder's subtree without the grafted folder's; valid once done.
  std::array<uint64_t, 10> below(NodeId id) const {
    return id < slot_.size() && slot_[id] != kNoNode ? sums_[slot_[id]] : Sums{};
  }

 private:
  using Sums = std::array<uint64_t, 10>;
  NodeId folder_;
  size_t count_;                // the node count the pass was made for
  size_t next_;                 // one above the next id to fold in
  std::vector<uint32_t> slot_;  // a folder's place in sums_, kNoNode while nothing lies below
  std::vector<Sums> sums_;
};

// Replaces a folder's children by the content of a fresh tree of the same folder. With `sums`
// gathered for this folder on this very tree, done, and a fresh tree finalized by its walk, only
// the new nodes and the folder's ancestors are finalized again, which gives what finalizing the
// whole tree gives; otherwise the whole tree is finalized.
void graft_subtree(Tree& tree, NodeId folder, Tree&& fresh, const GraftSums* sums = nullptr);

}  // namespace kv
