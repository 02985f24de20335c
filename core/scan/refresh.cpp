#include "core/scan/refresh.h"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/index/subtree_walk.h"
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

// The grafted folder takes the fresh pending and denied bits either way (graft_fresh); an entry
// below it is the same only with the same ones, or a folder listed at last would stay pending.
bool same_entry(const Tree& tree, NodeId mine, const Tree& fresh, NodeId theirs, bool top) {
  constexpr uint16_t kKind = kFlagDir | kFlagReparse | kFlagHidden | kFlagSystem;
  const uint16_t bits = top ? kKind : kKind | kFlagPending | kFlagDenied;
  const Node& a = tree.nodes[mine];
  const Node& b = fresh.nodes[theirs];
  return a.size == b.size && a.alloc == b.alloc && a.files == b.files && a.dirs == b.dirs &&
         a.mtime == b.mtime && (a.flags & bits) == (b.flags & bits) &&
         a.category_field() == b.category_field();
}

}  // namespace

SubtreeMatch::SubtreeMatch(const Tree& tree, NodeId folder, const Tree& fresh)
    : mark_(tree_mark(tree)), folder_(folder) {
  if (fresh.nodes.empty() || !tree.excluded.empty() || !fresh.excluded.empty() ||
      folder >= tree.nodes.size() || !same_entry(tree, folder, fresh, 0, true)) {
    done_ = true;
    return;
  }
  if (fresh.nodes[0].is_dir()) pending_.push_back({folder, 0, 0, 0});
  done_ = pending_.empty();
  same_ = done_;
}

// Children are first matched by position, as the same walk lists an unchanged folder in the
// same order; a folder listed in another order is matched by name through a map, once.
void SubtreeMatch::step(const Tree& tree, const Tree& fresh, size_t budget) {
  if (done_) return;
  size_t spent = 0;
  while (!pending_.empty() && (budget == 0 || spent < budget)) {
    Pair& p = pending_.back();
    const Node& a = tree.nodes[p.mine];
    const Node& b = fresh.nodes[p.theirs];
    const uint32_t na = a.first_child == kNoNode ? 0 : a.child_count;
    const uint32_t nb = b.first_child == kNoNode ? 0 : b.child_count;
    while (p.i < na && !tree.nodes[a.first_child + p.i].is_live()) ++p.i;
    while (p.j < nb && !fresh.nodes[b.first_child + p.j].is_live()) ++p.j;
    NodeId ca = kNoNode, cb = kNoNode;
    if (p.i == na && p.j == nb) {
      pending_.pop_back();
      continue;
    }
    if (p.i < na && p.j < nb &&
        tree.name_bytes(a.first_child + p.i) == fresh.name_bytes(b.first_child + p.j)) {
      ca = a.first_child + p.i++;
      cb = b.first_child + p.j++;
    } else if (!by_name(tree, fresh, p)) {
      return finish(false);
    } else {
      continue;
    }
    ++spent;
    if (!same_entry(tree, ca, fresh, cb, false)) return finish(false);
    if (fresh.nodes[cb].is_dir()) pending_.push_back({ca, cb, 0, 0});
  }
  if (pending_.empty()) finish(true);
}

// The rest of a folder's children matched by name: each pair found goes on the stack, and the
// folder's own frame is done. False when a name is missing on either side.
bool SubtreeMatch::by_name(const Tree& tree, const Tree& fresh, Pair p) {
  pending_.pop_back();
  const Node& a = tree.nodes[p.mine];
  const Node& b = fresh.nodes[p.theirs];
  std::unordered_map<std::string_view, NodeId> mine;
  for (uint32_t k = p.i; a.first_child != kNoNode && k < a.child_count; ++k)
    if (const NodeId c = a.first_child + k; tree.nodes[c].is_live())
      mine.emplace(tree.name_bytes(c), c);
  size_t theirs = 0;
  for (uint32_t k = p.j; b.first_child != kNoNode && k < b.child_count; ++k) {
    const NodeId c = b.first_child + k;
    if (!fresh.nodes[c].is_live()) continue;
    ++theirs;
    auto it = mine.find(fresh.name_bytes(c));
    if (it == mine.end() || !same_entry(tree, it->second, fresh, c, false)) return false;
    if (fresh.nodes[c].is_dir()) pending_.push_back({it->second, c, 0, 0});
  }
  return theirs == mine.size();
}

void SubtreeMatch::finish(bool same) {
  pending_.clear();
  done_ = true;
  same_ = same;
}

bool SubtreeMatch::unchanged_on(const Tree& tree, NodeId folder) const {
  return done_ && same_ && for_tree(tree, folder);
}

std::expected<uint64_t, std::string> graft_fresh(Tree& tree, NodeId folder, Tree&& fresh,
                                                 const GraftSums* sums, const SubtreeMatch* match) {
  // A removed folder's totals are already off its ancestors; grafting would add them back.
  if (folder >= tree.nodes.size() || !tree.nodes[folder].is_live())
    return std::unexpected(translate("err.noNode", {{"id", std::to_string(folder)}}));
  const uint16_t fresh_bits = fresh.nodes[0].flags & (kFlagPending | kFlagDenied);
  const uint64_t files = fresh.nodes[0].files;
  std::optional<SubtreeMatch> whole;
  if (!match || !match->done() || !match->for_tree(tree, folder)) {
    whole.emplace(tree, folder, fresh);
    whole->step(tree, fresh, 0);
    match = &*whole;
  }
  const bool unchanged = match->unchanged_on(tree, folder);
  if (!unchanged) graft_subtree(tree, folder, std::move(fresh), sums);
  // The folder has now been listed: it takes the fresh root's pending and denied bits, so a
  // walk still running over this tree does not list it a second time.
  Node& f = tree.nodes[folder];
  f.flags = static_cast<uint16_t>((f.flags & ~(kFlagPending | kFlagDenied)) | fresh_bits);
  return files;
}

}  // namespace kv
