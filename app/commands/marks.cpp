// Keep and review marks: set, remove, list, and which of some nodes count as kept.
#include <algorithm>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/rows.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

TagKind clamp_kind(uint64_t kind) {
  return static_cast<TagKind>(std::min<uint64_t>(kind, kTagReview));
}

std::string save_failure(const os::OsError& e) {
  return translate("err.saveTags", {{"e", e.text}});
}

Reply set_tag(const Args& a, Ctx& c) {
  const std::vector<uint32_t>& ids = a.ids("ids");
  const uint64_t kind_arg = a.u("kind");
  KV_TRY(cur, current_index(c.state));
  std::vector<std::string> paths;
  {
    IndexGuard g = lock_index(*cur.state, "set_tag");
    const Tree& t = g.tree();
    for (NodeId id : ids) {
      if (auto okid = check_node_id(t, id); !okid) {
        release_index_lock(g);
        return fail(okid.error());
      }
      paths.push_back(full_path(t, id));
    }
    release_index_lock(g);
  }
  uint64_t count = 0;
  std::optional<os::OsError> save_error;
  {
    TagStoreAccess st = lock_tag_store();
    for (const std::string& p : paths)
      count += set_tag_entry(st.list, p, clamp_kind(kind_arg), now_seconds());
    if (count > 0)
      if (auto saved = save_tags(st.list, tags_path()); !saved) save_error = saved.error();
  }
  tag_change_counter().fetch_add(1);
  if (save_error) return fail(save_failure(*save_error));
  log_line("tags", std::to_string(count) + " item(s) marked " + std::to_string(kind_arg));
  return ok(json(count));
}

Reply change_path_mark(std::string_view path, TagKind kind, uint64_t added) {
  std::optional<os::OsError> save_error;
  {
    TagStoreAccess st = lock_tag_store();
    if (!set_tag_entry(st.list, path, kind, added)) return ok_null();
    if (auto saved = save_tags(st.list, tags_path()); !saved) save_error = saved.error();
    tag_change_counter().fetch_add(1);
  }
  if (save_error) return fail(save_failure(*save_error));
  return ok_null();
}

Reply set_tag_path(const Args& a, Ctx&) {
  return change_path_mark(a.text("path"), clamp_kind(a.u("kind")), now_seconds());
}

Reply remove_tag(const Args& a, Ctx&) { return change_path_mark(a.text("path"), kTagNone, 0); }

Reply tag_list(const Args&, Ctx& c) {
  std::vector<Tag> list;
  {
    TagStoreAccess st = lock_tag_store();
    list = st.list;
  }
  struct Resolved {
    std::optional<NodeId> id;
    uint64_t size = 0;
    bool is_dir = false;
  };
  std::vector<Resolved> res(list.size());
  if (auto cur = current_index(c.state)) {
    IndexGuard g = lock_index(*cur->state, "tag_list");
    const Tree& t = g.tree();
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto id = resolve_tag_path(t, list[i].path)) {
        res[i] = Resolved{id, t.node(*id).size, t.node(*id).is_dir()};
      }
    }
    release_index_lock(g);
  }
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (list[x].kind != list[y].kind) return list[x].kind < list[y].kind;
    return list[x].added > list[y].added;
  });
  json out = json::array();
  for (size_t i : order) {
    json o = json::object();
    o["path"] = list[i].path;
    o["kind"] = list[i].kind;
    o["added"] = list[i].added;
    o["id"] = res[i].id ? json(*res[i].id) : json(nullptr);
    o["size"] = res[i].id ? json(res[i].size) : json(nullptr);
    o["isDir"] = res[i].is_dir;
    out.push_back(std::move(o));
  }
  return ok(std::move(out));
}

Reply kept_among(const Args& a, Ctx& c) {
  const std::vector<uint32_t>& ids = a.ids("ids");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "kept_among");
  const Tree& t = g.tree();
  std::vector<ListRow> rows;
  for (NodeId id : ids) {
    if (id >= t.node_count()) continue;
    if (is_kept(t, t.tag_map, id)) rows.push_back(list_row(t, id));
  }
  release_index_lock(g);
  json out = json::array();
  for (const ListRow& r : rows) out.push_back(list_row_json(r));
  return ok(std::move(out));
}

}  // namespace

void register_marks_commands() {
  register_handler("set_tag", set_tag, RunOn::Blocking);
  register_handler("set_tag_path", set_tag_path, RunOn::Blocking);
  register_handler("remove_tag", remove_tag, RunOn::Blocking);
  register_handler("tag_list", tag_list, RunOn::Blocking);
  register_handler("kept_among", kept_among, RunOn::Blocking);
}

}  // namespace kv
