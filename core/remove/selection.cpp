/*
 * Reduces a selection of node ids to the ones a command has to act on, and separates the ids that
 * lie outside the tree.
 */
#include "core/remove/selection.h"

#include <unordered_set>

#include "core/os/volumes.h"

namespace kv::remove {

std::vector<NodeId> top_level_selection(const Tree& tree, const std::vector<NodeId>& ids) {
  std::unordered_set<NodeId> chosen(ids.begin(), ids.end()), kept;
  std::vector<NodeId> out;
  const auto count = static_cast<NodeId>(tree.nodes.size());
  for (NodeId id : ids) {
    if (id >= count || !tree.nodes[id].is_live() || kept.count(id)) continue;
    bool hidden = false;
    // Walks up to the root and stops at the first chosen ancestor. With 7 below 5, the request 7,
    // 5, 5 gives just 5: 7 is hidden and the second 5 is already kept.
    for (NodeId p = tree.nodes[id].parent; p != kNoNode && p < count && !hidden;
         p = tree.nodes[p].parent)
      hidden = chosen.count(p) > 0;
    if (hidden) continue;
    kept.insert(id);
    out.push_back(id);
  }
  return out;
}

std::vector<NodeId> ids_beyond(const Tree& tree, const std::vector<NodeId>& ids) {
  std::unordered_set<NodeId> seen;
  std::vector<NodeId> out;
  for (NodeId id : ids)
    if (id >= tree.node_count() && seen.insert(id).second) out.push_back(id);
  return out;
}

std::string drive_root_form(std::string_view path) {
  std::string letter = os::drive_root_of(path);
  // "/home" becomes "/home/", while "/" and an empty result are returned unchanged.
  if (letter.empty() || letter.back() == '/') return letter;
  return letter + "/";
}

}  // namespace kv::remove
