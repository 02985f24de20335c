// Small list builders for other subsystems: list rows of given ids, the item list a delete run
// hands to its worker, and the activity-log items of a finished delete run.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/history/history.h"
#include "core/index/rows.h"
#include "core/index/tree.h"
#include "core/remove/protect.h"

namespace kv {

// One row per id, in the given order, duplicates and removed nodes included; ids at or beyond
// the node count are skipped so the node table is never read outside its bounds. The caller
// holds the index lock.
std::vector<ListRow> rows_for_ids(const Tree& tree, const std::vector<NodeId>& ids);

// An item of a delete run, taken at its start: `path` holds the exact bytes the file calls need.
// `is_dir` is false for links and other reparse points, which are removed as themselves.
struct DeleteItem {
  NodeId id = 0;
  std::string path;
  uint64_t size = 0;
  uint64_t files = 0;
  bool is_dir = false;
};
// The same without the id, for the worker, which answers one outcome per item in this order.
struct DeleteJobItem {
  std::string path;
  uint64_t size = 0;
  uint64_t files = 0;
  bool is_dir = false;
};

// For each display path, whether the delete plan would refuse it (a rule that only warns does
// not): lists that offer their items for the basket leave those out. Looks at the disk, so the
// caller holds no lock.
std::vector<bool> plan_would_block(const std::vector<std::string>& paths,
                                   const remove::ProtectEnv& env);
// The same test of one path, with the protected places made once for many paths.
bool plan_blocks(std::string_view path, const remove::ProtectedRoots& roots,
                 const remove::ProtectEnv& env);

DeleteItem delete_item_of(const Tree& tree, NodeId id);
std::vector<DeleteJobItem> copy_delete_items(const std::vector<DeleteItem>& items);
// The stopped items are left out; `ok` is false for every other item that did not go (failed or
// went only in part), which records its whole size.
std::vector<history::HistoryItem> history_items_of_run(const std::vector<DeleteItem>& items,
                                                       const std::vector<NodeId>& stopped,
                                                       const std::unordered_set<NodeId>& not_gone);

}  // namespace kv
