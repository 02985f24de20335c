#include "core/index/rows.h"

#include "core/frame/wtf8.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "core/os/fs_link.h"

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
  if (tree.finalized && (r.is_dir || r.reparse)) {
    // File calls take the exact bytes of the path, so names that are not UTF-8 still resolve.
    const std::string path = node_path_bytes(tree, id);
    if (r.is_dir) r.compressed = os::folder_is_compressed(path);
    if (r.reparse)
      if (auto t = os::junction_target(path)) r.link_target = lossy_utf8(*t);
  }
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

void write_row_keys(json& o, const Row& r) {
  o["id"] = r.id;
  o["name"] = r.name;
  o["size"] = r.size;
  o["alloc"] = r.alloc;
  o["files"] = r.files;
  o["dirs"] = r.dirs;
  o["mtime"] = r.mtime;
  o["isDir"] = r.is_dir;
  o["childCount"] = r.child_count;
  o["cat"] = r.cat;
  o["pending"] = r.pending;
  o["denied"] = r.denied;
  o["reparse"] = r.reparse;
  o["tag"] = r.tag;
  o["linkTarget"] = r.link_target ? json(*r.link_target) : json(nullptr);
  o["excluded"] = r.excluded;
  o["compressed"] = r.compressed;
}

json row_json(const Row& r) {
  json o = json::object();
  write_row_keys(o, r);
  return o;
}

json list_row_json(const ListRow& lr) {
  json o = json::object();
  write_row_keys(o, lr.row);
  o["folder"] = lr.folder;
  o["kept"] = lr.kept;
  return o;
}

json node_info_json(const NodeInfo& info) {
  json o = json::object();
  write_row_keys(o, info.row);
  o["path"] = info.path;
  o["parent"] = info.parent ? json(*info.parent) : json(nullptr);
  return o;
}

}  // namespace kv
