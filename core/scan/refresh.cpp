#include "core/scan/refresh.h"

#include <memory>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/scan/exclude.h"
#include "core/scan/walk.h"

namespace kv {

std::expected<Tree, std::string> walk_folder_fresh(const std::string& path,
                                                   const std::string& data_dir) {
  auto filter =
      std::make_shared<ExclusionFilter>(compile_exclude_filter(load_exclude_rules(data_dir)));
  auto st = new_scan_state(path);
  if (!st) return std::unexpected(st.error());
  WalkOptions opt;
  opt.filter = filter;
  walk_tree(*st, opt);
  Tree t;
  std::lock_guard g((*st)->mutex);
  std::swap(t, (*st)->tree);
  return t;
}

std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh) {
  // A removed folder's totals are already off its ancestors; grafting would add them back.
  if (folder >= tree.nodes.size() || !tree.nodes[folder].is_live())
    return std::unexpected(translate("err.noNode", {{"id", std::to_string(folder)}}));
  const uint16_t fresh_bits = fresh.nodes[0].flags & (kFlagPending | kFlagDenied);
  const uint64_t files = fresh.nodes[0].files;
  graft_subtree(tree, folder, std::move(fresh));
  // The folder has now been listed: it takes the fresh root's pending and denied bits, so a
  // walk still running over this tree does not list it a second time.
  Node& f = tree.nodes[folder];
  f.flags = static_cast<uint16_t>((f.flags & ~(kFlagPending | kFlagDenied)) | fresh_bits);
  return files;
}

}  // namespace kv
