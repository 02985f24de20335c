// Browsing the current index: pages of a folder's children, positions, ancestors, node
// details, and the search.
#include <algorithm>
#include <cstdio>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/log.h"
#include "core/index/child_order.h"
#include "core/index/rows.h"
#include "core/index/search.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

Reply children(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const auto sort = static_cast<SortKey>(a.u("sort"));
  const bool desc = a.flag("desc");
  const uint32_t offset = static_cast<uint32_t>(a.u("offset"));
  const uint32_t limit = static_cast<uint32_t>(a.u("limit"));
  const auto metric = static_cast<Metric>(a.opt_u("metric").value_or(0));

  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "children");
  const Tree& t = g.tree();
  if (auto ok = check_node_id(t, id); !ok) {
    release_index_lock(g);
    return fail(ok.error());
  }
  auto list = cached_child_order(c.state.child_order, cur.generation, t, id, sort, desc);
  const uint32_t total = static_cast<uint32_t>(list->size());
  const uint64_t end_sum = static_cast<uint64_t>(offset) + limit;
  const uint32_t start = std::min(offset, total);
  const uint32_t end =
      static_cast<uint32_t>(std::min<uint64_t>(total, std::min<uint64_t>(end_sum, UINT32_MAX)));
  std::vector<Row> rows;
  for (uint32_t i = start; i < end; ++i) rows.push_back(node_row(t, (*list)[i]));
  const std::vector<NodeId> top = select_top_children(t, id);
  uint64_t top_sum = 0;
  for (NodeId x : top) top_sum += t.node(x).size;
  const uint64_t max_size = top.empty() ? 0 : t.node(top.front()).size;
  const Node& folder = t.node(id);
  uint64_t max_value = max_size;
  if (metric != Metric::Size) {
    max_value = 0;
    for (NodeId x : *list) max_value = std::max(max_value, metric_value(t.node(x), metric));
  }
  const uint64_t parent_size = folder.size, parent_value = metric_value(folder, metric);
  const uint64_t generation = t.generation;
  release_index_lock(g);

  json out = json::object();
  out["total"] = total;
  out["offset"] = start;
  json jr = json::array();
  for (const Row& r : rows) jr.push_back(row_json(r));
  out["rows"] = std::move(jr);
  out["parentSize"] = parent_size;
  out["top5Ids"] = top;
  out["top5Sum"] = top_sum;
  out["maxSize"] = max_size;
  out["parentValue"] = parent_value;
  out["maxValue"] = max_value;
  out["generation"] = generation;
  return ok(std::move(out));
}

Reply index_of(const Args& a, Ctx& c) {
  const NodeId parent = a.id("parent");
  const NodeId child = a.id("child");
  const auto sort = static_cast<SortKey>(a.u("sort"));
  const bool desc = a.flag("desc");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "index_of");
  const Tree& t = g.tree();
  if (auto ok = check_node_id(t, parent); !ok) {
    release_index_lock(g);
    return fail(ok.error());
  }
  auto list = cached_child_order(c.state.child_order, cur.generation, t, parent, sort, desc);
  auto it = std::find(list->begin(), list->end(), child);
  json out = it == list->end() ? json(nullptr) : json(static_cast<uint64_t>(it - list->begin()));
  release_index_lock(g);
  return ok(std::move(out));
}

Reply node_info_cmd(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "node_info");
  const Tree& t = g.tree();
  if (auto ok = check_node_id(t, id); !ok) {
    release_index_lock(g);
    return fail(ok.error());
  }
  NodeInfo info = node_info(t, id);
  release_index_lock(g);
  return ok(node_info_json(info));
}

Reply ancestors(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "ancestors");
  const Tree& t = g.tree();
  if (auto ok = check_node_id(t, id); !ok) {
    release_index_lock(g);
    return fail(ok.error());
  }
  std::vector<NodeId> chain;
  for (NodeId n = id; n != kNoNode; n = t.node(n).parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  auto named = names_of_ids(t, chain);
  release_index_lock(g);
  json out = json::array();
  for (auto& [name, nid] : named) {
    json o = json::object();
    o["id"] = nid;
    o["name"] = std::move(name);
    out.push_back(std::move(o));
  }
  return ok(std::move(out));
}

Reply search(const Args& a, Ctx& c) {
  const Query& q = a.custom<Query>("query");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "search");
  const Tree& t = g.tree();
  SearchOutcome res = run_search(t, q);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", res.elapsed_ms);
  log_line("search",
           query_debug(q) + " -> " + std::to_string(res.total) + " hits in " + ms + " ms");
  std::vector<ListRow> rows;
  rows.reserve(res.ids.size());
  for (NodeId id : res.ids) rows.push_back(list_row(t, id));
  release_index_lock(g);
  json out = json::object();
  out["total"] = res.total;
  out["totalSize"] = res.total_size;
  out["elapsedMs"] = res.elapsed_ms;
  json jr = json::array();
  for (const ListRow& r : rows) jr.push_back(list_row_json(r));
  out["rows"] = std::move(jr);
  return ok(std::move(out));
}

}  // namespace

void register_browse_commands() {
  register_arg_reader(ArgType::Query, [](const json& v) -> std::expected<std::any, std::string> {
    auto q = query_from_json(v);
    if (!q) return std::unexpected(q.error());
    return std::any(std::move(*q));
  });
  // Rows of folders and links ask the file system, so these run on the blocking pool.
  register_handler("children", children, RunOn::Blocking);
  register_handler("index_of", index_of);
  register_handler("node_info", node_info_cmd, RunOn::Blocking);
  register_handler("ancestors", ancestors);
  register_handler("search", search, RunOn::Blocking);
}

}  // namespace kv
