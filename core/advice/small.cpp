#include "core/advice/small.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/index/tree_ops.h"

namespace kv {

CheckKind damage_check_kind(std::string_view e) {
  if (e == "png") return CheckKind::Png;
  if (e == "jpg" || e == "jpeg" || e == "jfif") return CheckKind::Jpeg;
  if (e == "gif") return CheckKind::Gif;
  if (e == "bmp") return CheckKind::Bmp;
  if (e == "webp") return CheckKind::Webp;
  if (e == "zip" || e == "docx" || e == "xlsx" || e == "pptx") return CheckKind::Zip;
  return CheckKind::None;
}

bool is_marker_file_name(std::string_view n) {
  static constexpr std::array<std::string_view, 5> kEndings = {".lock", ".pid", "-wal", "-shm",
                                                               "-journal"};
  static constexpr std::array<std::string_view, 10> kNames = {
      ".keep",         ".gitkeep",  ".placeholder", ".gitignore",  ".npmignore",
      ".dockerignore", ".nojekyll", "py.typed",     "__init__.py", "__init__.pyi"};
  for (std::string_view e : kEndings)
    if (n.ends_with(e)) return true;
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

KeepFn keep_marks_of(const Tree& tree) {
  return [&tree](NodeId id) {
    auto it = tree.tag_map.find(id);
    return it != tree.tag_map.end() && it->second == kTagKeep;
  };
}

namespace {

// The walk both lists share: `on_child` sees every child that is not skipped and says whether
// to enter it.
template <class OnChild>
void walk_candidates(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                     const KeepFn& keep, OnChild on_child) {
  if (start >= tree.node_count()) return;
  std::vector<NodeId> stack{start};
  while (!stack.empty()) {
    const NodeId cur = stack.back();
    stack.pop_back();
    const Node& n = tree.node(cur);
    if (!n.is_dir() || n.first_child == kNoNode) continue;
    for (uint32_t j = 0; j < n.child_count; ++j) {
      const NodeId child = n.first_child + j;
      const Node& c = tree.node(child);
      // Special files are reparse file nodes, so sockets and FIFOs never reach the lists.
      if (!c.is_live() || c.is_reparse() || (child < zones.size() && zones[child] != 0) ||
          keep(child))
        continue;
      if (on_child(child, c)) stack.push_back(child);
    }
  }
}

}  // namespace

SmallLists small_stuff_lists(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                             const KeepFn& keep) {
  SmallLists out;
  walk_candidates(tree, start, zones, keep, [&](NodeId id, const Node& c) {
    if (c.is_dir()) {
      const bool complete = (c.flags & (kFlagDenied | kFlagPending)) == 0;
      if (complete && c.files == 0) {
        out.empty_dirs.push_back(id);
        return false;
      }
      return true;
    }
    if (c.size == 0 && !is_marker_file_name(lower_name(tree, id))) out.zero_files.push_back(id);
    return false;
  });
  return out;
}

std::vector<std::pair<NodeId, uint8_t>> checkable_files(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        const KeepFn& keep) {
  std::vector<std::pair<NodeId, uint8_t>> out;
  walk_candidates(tree, start, zones, keep, [&](NodeId id, const Node& c) {
    if (c.is_dir()) return true;
    if (c.size == 0) return false;
    const std::string name = lower_name(tree, id);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const CheckKind k = damage_check_kind(std::string_view(name).substr(dot + 1));
    if (k != CheckKind::None) out.emplace_back(id, static_cast<uint8_t>(k));
    return false;
  });
  return out;
}

RowGroup path_sorted_rows(const Tree& tree, std::vector<NodeId> ids, size_t limit) {
  sort_ids_by_path(tree, ids);
  return row_group(tree, std::move(ids), limit);
}

}  // namespace kv
