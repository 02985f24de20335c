// The top-level live items of a selection, and the drive that holds a path.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"

namespace kv::remove {

// Drops ids beyond the tree, removed nodes, items below another chosen item (even a dropped
// one) and repeats; the rest keep the order of the request. The caller holds the index lock.
std::vector<NodeId> top_level_selection(const Tree& tree, const std::vector<NodeId>& ids);
// The ids at or beyond the node count, each once, in request order. They name nothing in the
// tree, so a command that acts on files reports them instead of dropping them. The caller holds
// the index lock.
std::vector<NodeId> ids_beyond(const Tree& tree, const std::vector<NodeId>& ids);

// The root form of the drive that holds the path ("/", "/home/"), as the trash facts take it.
std::string drive_root_form(std::string_view path);

}  // namespace kv::remove
