#include "core/scan/refresh.h"

#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/os/fs.h"
#include "core/scan/exclude.h"
#include "core/scan/walk.h"

namespace kv {

std::expected<RefreshTarget, std::string> refresh_target(const Tree& tree, NodeId id) {
  const Node& n = tree.node(id);
  if (!n.is_dir()) return std::unexpected(translate("err.refreshDirOnly"));
  if (!n.is_live()) return std::unexpected(translate("err.noNode", {{"id", std::to_string(id)}}));
  return RefreshTarget{node_path_bytes(tree, id), full_path(tree, id), !n.is_reparse(),
                       folder_in_build_cache(tree, id)};
}

std::expected<Tree, std::string> walk_folder_fresh(const RefreshTarget& target,
                                                   const std::string& data_dir) {
  auto failed = [&](const std::string& e) {
    return std::unexpected(translate("err.refresh", {{"path", target.display}, {"e", e}}));
  };
  if (!target.entered) {
    // Walking a mount point would graft another file system into the scan; say so apart from
    // a link, which is simply not a folder of its own.
    auto info = os::path_info(target.path);
    if (info && info->is_dir && !info->is_link)
      return std::unexpected(translate("err.refreshMount", {{"path", target.display}}));
    return failed(translate("err.notDir"));
  }
  auto st = new_scan_state(target.path);
  if (!st) return failed(st.error());
  WalkOptions opt;
  opt.filter =
      std::make_shared<ExclusionFilter>(compile_exclude_filter(load_exclude_rules(data_dir)));
  opt.in_cache = target.in_cache;
  walk_tree(*st, opt);
  Tree t;
  std::lock_guard g((*st)->mutex);
  std::swap(t, (*st)->tree);
  return t;
}

namespace {

// Whether the folder's live subtree holds what the fresh listing found, entry for entry: then
// a graft would only give the same entries new ids, and whatever the page or a finished job
// holds of them (a duplicate group, a selection) would lose them for nothing.
bool same_subtree(const Tree& tree, NodeId folder, const Tree& fresh, NodeId at) {
  // The grafted folder takes the fresh pending and denied bits either way (graft_fresh); an
  // entry below it is the same only with the same ones, or a folder listed at last would stay
  // pending.
  constexpr uint16_t kKind = kFlagDir | kFlagReparse | kFlagHidden | kFlagSystem;
  const uint16_t bits = at == 0 ? kKind : kKind | kFlagPending | kFlagDenied;
  const Node& a = tree.nodes[folder];
  const Node& b = fresh.nodes[at];
  if (a.size != b.size || a.alloc != b.alloc || a.files != b.files || a.dirs != b.dirs ||
      a.mtime != b.mtime || (a.flags & bits) != (b.flags & bits) ||
      a.category_field() != b.category_field())
    return false;
  if (!b.is_dir()) return true;
  std::unordered_map<std::string_view, NodeId> mine;
  if (a.first_child != kNoNode)
    for (uint32_t j = 0; j < a.child_count; ++j) {
      const NodeId c = a.first_child + j;
      if (tree.nodes[c].is_live()) mine.emplace(tree.name_bytes(c), c);
    }
  size_t theirs = 0;
  if (b.first_child != kNoNode)
    for (uint32_t j = 0; j < b.child_count; ++j) {
      const NodeId c = b.first_child + j;
      if (!fresh.nodes[c].is_live()) continue;
      ++theirs;
      auto it = mine.find(fresh.name_bytes(c));
      if (it == mine.end() || !same_subtree(tree, it->second, fresh, c)) return false;
    }
  return theirs == mine.size();
}

}  // namespace

std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh,
                                                 const GraftSums* sums) {
  // A removed folder's totals are already off its ancestors; grafting would add them back.
  if (folder >= tree.nodes.size() || !tree.nodes[folder].is_live())
    return std::unexpected(translate("err.noNode", {{"id", std::to_string(folder)}}));
  const uint16_t fresh_bits = fresh.nodes[0].flags & (kFlagPending | kFlagDenied);
  const uint64_t files = fresh.nodes[0].files;
  const bool unchanged = tree.excluded.empty() && fresh.excluded.empty() && !fresh.nodes.empty() &&
                         same_subtree(tree, folder, fresh, 0);
  if (!unchanged) graft_subtree(tree, folder, std::move(fresh), sums);
  // The folder has now been listed: it takes the fresh root's pending and denied bits, so a
  // walk still running over this tree does not list it a second time.
  Node& f = tree.nodes[folder];
  f.flags = static_cast<uint16_t>((f.flags & ~(kFlagPending | kFlagDenied)) | fresh_bits);
  return files;
}

}  // namespace kv
