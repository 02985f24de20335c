// Bringing one folder of a finished tree up to date: a fresh walk of the folder, grafted in
// place of its old contents.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/index/mutate.h"
#include "core/index/subtree_walk.h"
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

// Whether a folder's live subtree holds what a fresh listing of it found, entry for entry: then
// a graft would only give the same entries new ids, and whatever the page or a finished job
// holds of them (a duplicate group, a selection) would lose them for nothing. Made in steps of
// a bounded number of entries, each with the tree's lock held; its answer stands only for the
// tree as it was when it began (tree_mark), so a tree changed between steps needs a new one.
class SubtreeMatch {
 public:
  SubtreeMatch(const Tree& tree, NodeId folder, const Tree& fresh);
  // Compares up to `budget` further entries (all that are left when 0).
  void step(const Tree& tree, const Tree& fresh, size_t budget);
  bool done() const { return done_; }
  // Whether the match was begun on this tree as it is now, for this folder.
  bool for_tree(const Tree& tree, NodeId folder) const {
    return folder == folder_ && tree_mark(tree) == mark_;
  }
  // Done, begun on this tree as it is now, and every entry the same.
  bool unchanged_on(const Tree& tree, NodeId folder) const;

 private:
  struct Pair {
    NodeId mine, theirs;
    uint32_t i, j;  // the next child of each to look at
  };
  bool by_name(const Tree& tree, const Tree& fresh, Pair p);
  void finish(bool same);
  TreeMark mark_;
  NodeId folder_;
  std::vector<Pair> pending_;
  bool done_ = false;
  bool same_ = false;
};

// Replaces the folder's contents by the fresh tree and returns the fresh file count. Fails
// with "err.noNode" when the folder has been removed from the tree meanwhile. The caller holds
// the tree's lock; `sums`, gathered for the folder on this tree, spare the graft a pass over
// the whole tree (graft_subtree), and `match`, done on this tree, the comparison.
std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh,
                                                 const GraftSums* sums = nullptr,
                                                 const SubtreeMatch* match = nullptr);

}  // namespace kv
