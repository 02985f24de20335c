/*
 * Builds flat lists from node ids and paths, reading the tree without changing it. A delete run
 * begins with delete_item_of, which fixes a node's path and totals; copy_delete_items drops the
 * ids for the worker, and history_items_of_run later uses them to sort out what was stopped or did
 * not go. Apart from that, plan_would_block tests many paths against one set of protected roots
 * through plan_blocks.
 */
#include "core/advice/row_lists.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/index/tree_ops.h"

namespace kv {

std::vector<ListRow> rows_for_ids(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<ListRow> out;
  out.reserve(ids.size());
  for (NodeId id : ids)
    if (id < tree.node_count()) out.push_back(list_row(tree, id));
  return out;
}

std::vector<bool> plan_would_block(const std::vector<std::string>& paths,
                                   const remove::ProtectEnv& env) {
  std::vector<bool> out(paths.size(), false);
  if (paths.empty()) return out;
  const remove::ProtectedRoots roots = remove::protected_roots(env);
  // Tens of thousands of paths (the small-stuff lists) take a few microseconds each, so they are
  // tested side by side; a byte per answer, as vector<bool> packs neighbours into one word.
  std::vector<uint8_t> hit_of(paths.size(), 0);
  // Each index writes only its own byte, so no lock is needed. A range of 256 paths or fewer is
  // not split further.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 256),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i)
                        hit_of[i] = plan_blocks(paths[i], roots, env) ? 1 : 0;
                    });
  for (size_t i = 0; i < paths.size(); ++i) out[i] = hit_of[i] != 0;
  return out;
}

bool plan_blocks(std::string_view path, const remove::ProtectedRoots& roots,
                 const remove::ProtectEnv& env) {
  auto hit = remove::protection_hit(path, roots, env);
  return hit && !hit->warn_only;
}

DeleteItem delete_item_of(const Tree& tree, NodeId id) {
  const Node& n = tree.node(id);
  return DeleteItem{id, node_path_bytes(tree, id), n.size, n.files, n.is_dir() && !n.is_reparse()};
}

std::vector<DeleteJobItem> copy_delete_items(const std::vector<DeleteItem>& items) {
  std::vector<DeleteJobItem> out;
  out.reserve(items.size());
  for (const DeleteItem& i : items) out.push_back(DeleteJobItem{i.path, i.size, i.files, i.is_dir});
  return out;
}

std::vector<history::HistoryItem> history_items_of_run(const std::vector<DeleteItem>& items,
                                                       const std::vector<NodeId>& stopped,
                                                       const std::unordered_set<NodeId>& not_gone) {
  std::vector<history::HistoryItem> out;
  for (const DeleteItem& i : items) {
    // Stopped wins over not_gone. For items 1, 2 and 3 with 2 stopped and 3 in not_gone, the log
    // gets 1 as ok and 3 as not ok.
    if (std::find(stopped.begin(), stopped.end(), i.id) != stopped.end()) continue;
    out.push_back(history::HistoryItem{i.path, i.size, !not_gone.count(i.id)});
  }
  return out;
}

}  // namespace kv
