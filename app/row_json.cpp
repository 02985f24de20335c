/*
 * Builds the JSON of node records in layers: `write_row_keys` lays down the common row, and the
 * list, detail and broken-row builders append their own keys after it. A key added to the common
 * row therefore shows up in all of these records, ahead of their own keys. Nothing is shared
 * between calls.
 */
#include "app/row_json.h"

namespace kv {

// Writes into the caller's object and does not clear it; keys the caller set before stay in front.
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
  o["linkTarget"] = or_null(r.link_target);
  o["excluded"] = r.excluded;
  o["compressed"] = r.compressed;
}

json row_json(const Row& r) {
  json o = json::object();
  write_row_keys(o, r);
  return o;
}

json list_row_json(const ListRow& lr) {
  json o = row_json(lr.row);
  o["folder"] = lr.folder;
  o["kept"] = lr.kept;
  return o;
}

json list_rows_json(const std::vector<ListRow>& rows) {
  json out = json::array();
  for (const ListRow& r : rows) out.push_back(list_row_json(r));
  return out;
}

json node_info_json(const NodeInfo& info) {
  json o = row_json(info.row);
  o["path"] = info.path;
  o["parent"] = or_null(info.parent);
  return o;
}

json children_page_json(const ChildrenPage& p) {
  json rows = json::array();
  for (const Row& r : p.rows) rows.push_back(row_json(r));
  json o = json::object();
  o["total"] = p.total;
  o["offset"] = p.offset;
  o["rows"] = std::move(rows);
  o["parentSize"] = p.parent_size;
  o["top5Ids"] = p.top5_ids;
  o["top5Sum"] = p.top5_sum;
  o["maxSize"] = p.max_size;
  o["parentValue"] = p.parent_value;
  o["maxValue"] = p.max_value;
  o["generation"] = p.generation;
  return o;
}

json ancestors_json(const std::vector<std::pair<std::string, NodeId>>& chain) {
  json out = json::array();
  // The pair holds the name first, the object the id first; the chain's order is kept.
  for (const auto& [name, id] : chain) {
    json o = json::object();
    o["id"] = id;
    o["name"] = name;
    out.push_back(std::move(o));
  }
  return out;
}

// Takes the rows by value because their paths are moved out; a caller that is done with its list
// should move it in.
json tag_rows_json(std::vector<TagRow> rows) {
  // Marks lists run to hundreds of thousands of rows: room is made once, texts are moved.
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(rows.size());
  for (TagRow& r : rows) {
    json o = json::object();
    // Six is the number of keys set below; change both together.
    o.get_ref<json::object_t&>().reserve(6);
    o["path"] = std::move(r.path);
    o["kind"] = r.kind;
    o["added"] = r.added;
    o["id"] = or_null(r.id);
    // Without an id the size is null rather than a number, so the page can tell an unknown size
    // from 0.
    o["size"] = r.id ? json(r.size) : json(nullptr);
    o["isDir"] = r.is_dir;
    out.push_back(std::move(o));
  }
  return out;
}

json broken_row_json(const BrokenRow& b) {
  json o = list_row_json(b.row);
  o["why"] = b.why;
  return o;
}

json row_group_json(const RowGroup& g) {
  json o = json::object();
  // Total and bytes come from the group as they are and are not counted from `rows`.
  o["total"] = g.total;
  o["bytes"] = g.bytes;
  o["ids"] = g.ids;
  o["rows"] = list_rows_json(g.rows);
  return o;
}

}  // namespace kv
