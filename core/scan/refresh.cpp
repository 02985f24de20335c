#include "core/scan/refresh.h"

#include <memory>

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

std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh,
                                                 const GraftSums* sums) {
  // A removed folder's totals are already off its ancestors; grafting would add them back.
  if (folder >= tree.nodes.size() || !tree.nodes[folder].is_live())
    return std::unexpected(translate("err.noNode", {{"id", std::to_string(folder)}}));
  const uint16_t fresh_bits = fresh.nodes[0].flags & (kFlagPending | kFlagDenied);
  const uint64_t files = fresh.nodes[0].files;
  graft_subtree(tree, folder, std::move(fresh), sums);
  // The folder has now been listed: it takes the fresh root's pending and denied bits, so a
  // walk still running over this tree does not list it a second time.
  Node& f = tree.nodes[folder];
  f.flags = static_cast<uint16_t>((f.flags & ~(kFlagPending | kFlagDenied)) | fresh_bits);
  return files;
}

}  // namespace kv
