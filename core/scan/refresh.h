// Bringing one folder of a finished tree up to date: a fresh walk of the folder, grafted in
// place of its old contents.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/index/tree.h"

namespace kv {

// Walks the folder with the stored exclusion rules and the walk's own settings and returns its
// tree; the text of the failure to start (the folder is gone, or is not a folder).
std::expected<Tree, std::string> walk_folder_fresh(const std::string& path,
                                                   const std::string& data_dir);

// Replaces the folder's contents by the fresh tree and returns the fresh file count. Fails
// with "err.noNode" when the folder has been removed from the tree meanwhile. The caller holds
// the tree's lock.
std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh);

}  // namespace kv
