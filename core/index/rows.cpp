/*
 * Copies nodes into self-contained records in two phases. node_row fills a Row from the tree and
 * leaves a path in disk_path where the disk must still be asked; list_row and node_info build on
 * it. read_disk_facts later uses that path and clears it, needing no tree.
 */
#include "core/index/rows.h"

#include "core/frame/wtf8.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "core/os/btrfs.h"
#include "core/os/links.h"

namespace kv {

Row node_row(const Tree& tree, NodeId id) {
  const Node& n = tree.node(id);
  Row r;
  r.id = id;
  r.name = node_name_text(tree, id);
  r.size = n.size;
  r.alloc = n.alloc;
  r.files = n.files;
  r.dirs = n.dirs;
  r.mtime = n.mtime;
  r.is_dir = n.is_dir();
  r.child_count = n.child_count;
  r.cat = n.category();
  r.pending = (n.flags & kFlagPending) != 0;
  r.denied = (n.flags & kFlagDenied) != 0;
  r.reparse = n.is_reparse();
  if (auto it = tree.tag_map.find(id); it != tree.tag_map.end()) r.tag = it->second;
  r.excluded = tree.excluded.count(id) != 0;
  // File calls take the exact bytes of the path, so names that are not UTF-8 still resolve.
  if (tree.finalized && (r.is_dir || r.reparse)) r.disk_path = node_path_bytes(tree, id);
  return r;
}

ListRow list_row(const Tree& tree, NodeId id) {
  ListRow lr;
  lr.row = node_row(tree, id);
  const NodeId parent = tree.node(id).parent;
  if (parent != kNoNode) lr.folder = full_path(tree, parent);
  lr.kept = is_kept(tree, tree.tag_map, id);
  return lr;
}

NodeInfo node_info(const Tree& tree, NodeId id) {
  NodeInfo info;
  info.row = node_row(tree, id);
  info.path = full_path(tree, id);
  const NodeId parent = tree.node(id).parent;
  if (parent != kNoNode) info.parent = parent;
  return info;
}

std::vector<ListRow> kept_rows(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<ListRow> rows;
  // The range test stands first so that is_kept never sees an id beyond the tree. An id listed
  // twice gives two rows.
  for (NodeId id : ids)
    if (id < tree.node_count() && is_kept(tree, tree.tag_map, id))
      rows.push_back(list_row(tree, id));
  return rows;
}

void read_disk_facts(Row& r) {
  if (r.disk_path.empty()) return;
  // The two tests are independent: an item that is both a folder and a reparse point gets both
  // reads.
  if (r.is_dir) r.compressed = os::folder_is_compressed(r.disk_path);
  if (r.reparse)
    if (auto t = os::junction_target(r.disk_path)) r.link_target = lossy_utf8(*t);
  // Clearing marks the row as read, so a second call returns at once.
  r.disk_path.clear();
}

void read_disk_facts(std::vector<Row>& rows) {
  for (Row& r : rows) read_disk_facts(r);
}

void read_disk_facts(std::vector<ListRow>& rows) {
  for (ListRow& r : rows) read_disk_facts(r.row);
}

}  // namespace kv
