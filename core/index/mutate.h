// Changes of a tree after it was built: finalisation, removal, detaching and grafting,
// and publishing a tree built apart from its scan state.
#pragma once
#include <cstdint>

#include "core/index/tree.h"

namespace kv {

struct ScanState;

// For a tree built in one piece (generated or assembled from a list) whose folders still hold
// zeros: adds every node's size, alloc, counts and newest time into its parent, last id first,
// so each folder carries the sums of its subtree. A scan adds them up as it lists instead.
void add_up_totals(Tree& tree);
// Child order (largest first, ties by id) and folder categories; marks the tree finalized.
void finalize_tree(Tree& tree);
// Marks the node and everything below it removed and takes its totals off every ancestor.
// Returns the node's size; 0 (and no change) for the root, an unknown id or a removed node.
uint64_t remove_subtree(Tree& tree, NodeId id);
// Removes every child of the folder (the scan root included) and returns their total size; the
// folder itself stays.
uint64_t remove_children(Tree& tree, NodeId folder);
// Removes every child of a folder whose content now lives elsewhere and marks it a link.
uint64_t detach_children_as_link(Tree& tree, NodeId folder);
// Replaces a folder's children by the content of a fresh tree of the same folder.
void graft_subtree(Tree& tree, NodeId folder, Tree&& fresh);
// Finalizes the tree when needed, stores its totals and elapsed time into the scan state,
// swaps it in under the state's lock and sets the done flag last.
void publish_tree(ScanState& state, Tree&& tree, double seconds);

// Elapsed seconds as whole milliseconds, truncated, clamped to the u64 range.
uint64_t elapsed_millis(double seconds);

}  // namespace kv
