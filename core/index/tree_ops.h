// Read-only operations on a tree: names, paths, path lookup and subtree walks. The caller
// holds the index lock and passes ids below the node count.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

// Display text of the node's name: UTF-8 with U+FFFD for ill-formed parts.
std::string node_name_text(const Tree& tree, NodeId id);
// The display name lower-cased by the full Unicode mapping.
std::string lower_name(const Tree& tree, NodeId id);

std::vector<std::pair<std::string, NodeId>> name_keys_of_ids(const Tree& tree,
                                                             const std::vector<NodeId>& ids);
std::vector<std::pair<std::string, NodeId>> names_of_ids(const Tree& tree,
                                                         const std::vector<NodeId>& ids);
std::vector<std::pair<std::string, uint64_t>> name_size_pairs(const Tree& tree,
                                                              const std::vector<NodeId>& ids,
                                                              size_t n);
std::vector<std::string> child_names_lower(const Tree& tree, NodeId folder);

// The ids from the root down to the node, both included.
std::vector<NodeId> chain_from_root(const Tree& tree, NodeId id);
// Display path from the root down, names joined by the style's separator.
std::string full_path(const Tree& tree, NodeId id, const PathStyle& style = kNativeStyle);
std::vector<std::string> paths_of_ids(const Tree& tree, const std::vector<NodeId>& ids,
                                      const PathStyle& style = kNativeStyle);
// The exact bytes of the node's path, for file-system calls (names are not decoded).
std::string node_path_bytes(const Tree& tree, NodeId id);

// How a path's pieces are compared with names: with the exact name bytes (identity keys such
// as marks), or with the display text (paths that come from the page).
enum class NameMatch : uint8_t { Exact, Display };

// Finds live nodes by path. The root must be followed by a separator (or end the path): with
// the root /data, /database is not inside it. A folder passed through twice gets an index of
// its children by name, and a path resumes below the folder it shares with the path before,
// so many look-ups in one tree cost about one pass over each folder they pass through instead
// of one per look-up.
class PathLookup {
 public:
  PathLookup(const Tree& tree, NameMatch match, const PathStyle& style = kNativeStyle);
  std::optional<NodeId> find(std::string_view path);

 private:
  // Live children by name key in an open-addressed table: the name's hash and the child, so a
  // look-up touches one slot and one name instead of a name per step of a search.
  struct Slot {
    uint64_t hash = 0;
    std::string_view key;
    NodeId id = kNoNode;
  };
  struct Folder {
    uint32_t visits = 0;
    std::vector<Slot> slots;  // a power of two in size, at least twice the children
  };
  std::string_view name_key(NodeId id);
  std::optional<NodeId> child(NodeId folder, std::string_view piece);

  const Tree& tree_;
  NameMatch match_;
  PathStyle style_;
  std::string root_key_;
  std::unordered_map<NodeId, Folder> folders_;
  std::deque<std::string> keys_;  // names that were decoded or folded, owned for by_name
  std::string scratch_;
  std::string want_;
  // The last path found and the node reached at the end of each of its pieces, so that the
  // next path resumes below their longest common folder (marks come in tree order).
  std::string last_;
  std::vector<std::pair<size_t, NodeId>> last_steps_;
};

// The live node that a display path names (the page's paths).
std::optional<NodeId> find_by_path(const Tree& tree, std::string_view path,
                                   const PathStyle& style = kNativeStyle);

// Visits every live file of the subtree (the start itself when it is a file), depth first with
// children pushed in slot order; a removed node is skipped with everything below it.
template <class Fn>
void walk_live(const Tree& tree, NodeId start, Fn fn) {
  std::vector<NodeId> stack{start};
  while (!stack.empty()) {
    NodeId cur = stack.back();
    stack.pop_back();
    const Node& n = tree.node(cur);
    if (!n.is_live()) continue;
    if (n.is_dir()) {
      if (n.first_child != kNoNode)
        for (uint32_t j = 0; j < n.child_count; ++j) stack.push_back(n.first_child + j);
    } else {
      fn(cur, n);
    }
  }
}

void category_sizes_under(const Tree& tree, NodeId id, std::array<uint64_t, 10>& sums);
void nonempty_files_under(const Tree& tree, NodeId id, std::vector<NodeId>& out);
std::vector<NodeId> file_ids_for_link_count(const Tree& tree, const std::vector<NodeId>& ids);
// Maps the name key of every live node in [first, end) to its id, a later id winning; the key
// is the exact display name, or its lower case where the style folds case.
void index_children_by_name(const Tree& tree, NodeId first, NodeId end,
                            std::map<std::string, NodeId>& out,
                            const PathStyle& style = kNativeStyle);

}  // namespace kv
