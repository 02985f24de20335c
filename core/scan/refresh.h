// Bringing one folder of a finished tree up to date: a fresh walk of the folder, grafted in
// place of its old contents.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/index/mutate.h"
#include "core/index/tree.h"

namespace kv {

// What a refresh takes from the tree under the index lock; the walk itself needs no lock.
struct RefreshTarget {
  std::string path;     // the folder's exact bytes
  std::string display;  // its full path as text, for messages and the log
  bool entered = true;  // false for a link to a folder or a mount point: recorded, never entered
  bool in_cache = false;
};

// Fails with "err.refreshDirOnly" for a file and "err.noNode" for a removed node. The id must be
// within the tree.
std::expected<RefreshTarget, std::string> refresh_target(const Tree& tree, NodeId id);

// Walks the folder with the stored exclusion rules and the walk's own settings and returns its
// tree, or the translated reason it cannot (the folder is gone, is not a folder, or is a link or
// a mount point).
std::expected<Tree, std::string> walk_folder_fresh(const RefreshTarget& target,
                                                   const std::string& data_dir);

// Replaces the folder's contents by the fresh tree and returns the fresh file count. Fails
// with "err.noNode" when the folder has been removed from the tree meanwhile. The caller holds
// the tree's lock; `sums`, gathered for the folder on this tree, spare the graft a pass over
// the whole tree (graft_subtree).
std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh,
                                                 const GraftSums* sums = nullptr);

}  // namespace kv
