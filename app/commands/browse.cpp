// Browsing the current index: pages of a folder's children, positions, ancestors, node
// details, and the search.
#include <chrono>
#include <cstdio>
#include <optional>

#include "app/commands/commands.h"
#include "app/commands/index_slices.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/log.h"
#include "core/index/browse.h"
#include "core/index/rows.h"
#include "core/index/search.h"
#include "core/os/btrfs.h"

namespace kv {

namespace {

// The current index, locked under the command's label, with its node argument checked.
struct LockedNode {
  // Declared before the guard so that it is destroyed after it. Members go in reverse order, so
  // the lock is dropped while this still keeps the state it belongs to alive.
  CurrentIndex index;
  IndexGuard guard;
};
// On success the lock is still held when this returns, and the caller releases it once it has
// copied what it needs from the tree. On an unknown id the guard goes out of scope here and the
// caller gets the message instead.
std::expected<LockedNode, std::string> lock_for_node(Ctx& c, const char* label, NodeId id) {
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, label);
  if (auto known = check_node_id(g.tree(), id); !known) return std::unexpected(known.error());
  // Moving the index leaves the guard valid, because the locked state sits behind a shared pointer
  // and does not itself move.
  return LockedNode{std::move(cur), std::move(g)};
}

Reply children(const Args& a, Ctx& c) {
  ChildrenRequest req;
  req.id = a.id("id");
  req.sort = static_cast<SortKey>(a.u("sort"));
  req.desc = a.flag("desc");
  req.offset = static_cast<uint32_t>(a.u("offset"));
  req.limit = static_cast<uint32_t>(a.u("limit"));
  // A request without a metric gets the enum value 0, so older or simpler callers need not send
  // one.
  req.metric = static_cast<Metric>(a.opt_u("metric").value_or(0));
  KV_TRY(at, lock_for_node(c, "children", req.id));
  ChildrenPage page = children_page(c.state.child_order, at.index.generation, at.guard.tree(), req);
  // The page has its own rows by now, so the tree is no longer needed. Disk reads can be slow and
  // would keep every other user of the index waiting if they ran under the lock.
  release_index_lock(at.guard);
  read_disk_facts(page.rows);
  return ok(children_page_json(page));
}

// Works from the same child order store and generation as children, so a position asked with the
// same sort and direction refers to the same listing. Only the parent is checked here; the child
// id is left to child_position, and an empty answer becomes null.
Reply index_of(const Args& a, Ctx& c) {
  const NodeId parent = a.id("parent");
  KV_TRY(at, lock_for_node(c, "index_of", parent));
  auto pos = child_position(c.state.child_order, at.index.generation, at.guard.tree(), parent,
                            a.id("child"), static_cast<SortKey>(a.u("sort")), a.flag("desc"));
  release_index_lock(at.guard);
  return ok(or_null(pos));
}

Reply node_info_cmd(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(at, lock_for_node(c, "node_info", id));
  // The details are taken out under the lock; the compression test and the disk facts below both
  // ask the file system and wait until it is released.
  NodeInfo info = node_info(at.guard.tree(), id);
  release_index_lock(at.guard);
  // Whether the folder's file system compresses, so the item menu can say why it cannot.
  const bool can_compress = info.row.is_dir && !info.row.reparse && !info.row.disk_path.empty() &&
                            os::can_compress(info.row.disk_path);
  read_disk_facts(info.row);
  json j = node_info_json(info);
  j["canCompress"] = can_compress;
  return ok(std::move(j));
}

Reply ancestors(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(at, lock_for_node(c, "ancestors", id));
  auto chain = ancestors_of(at.guard.tree(), id);
  release_index_lock(at.guard);
  return ok(ancestors_json(chain));
}

Reply search(const Args& a, Ctx& c) {
  const Query& q = a.custom<Query>("query");
  KV_TRY(cur, current_index(c.state));
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<SearchScan> scan;
  // Id 0 is the root of the tree, so the search begins with the node after it and the root is
  // never a hit.
  size_t next = 1;
  SearchOutcome res;
  std::vector<ListRow> rows;
  // The work is cut into short holds of the index lock. The first callback prepares the scan, the
  // second is called for one slice of ids at a time and the third collects the result.
  in_slices(
      *cur.state, "search",
      [&](const Tree& t) {
        // emplace throws away a scan that is already there and next goes back to 1, so running
        // this callback again starts the search from the beginning.
        scan.emplace(t, q);
        next = 1;
        return true;
      },
      [&](const Tree& t, bool all) {
        const size_t n = t.node_count();
        // With 2500 nodes and, say, 1000 ids per hold, next goes 1, 1001, 2001, 2500. The test
        // next >= n comes before n - next because the subtraction is unsigned and would wrap round
        // to a huge number. When all is set, the rest is done in one go.
        const size_t end =
            all || next >= n || n - next < kSearchIdsPerHold ? n : next + kSearchIdsPerHold;
        scan->scan(t, next, end);
        next = end;
        return next >= n;
      },
      // The rows are made in the last hold, so they describe the tree that was searched.
      [&](const Tree& t) {
        res = std::move(*scan).take();
        rows.reserve(res.ids.size());
        for (NodeId id : res.ids) rows.push_back(list_row(t, id));
      });
  // Measured from before the first hold, so it includes waiting for the lock between slices, but
  // not the disk facts read further down.
  res.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", res.elapsed_ms);
  log_line("search",
           query_debug(q) + " -> " + std::to_string(res.total) + " hits in " + ms + " ms");
  read_disk_facts(rows);
  json out = json::object();
  out["total"] = res.total;
  out["totalSize"] = res.total_size;
  out["totalAlloc"] = res.total_alloc;
  out["elapsedMs"] = res.elapsed_ms;
  out["rows"] = list_rows_json(rows);
  return ok(std::move(out));
}

}  // namespace

void register_browse_commands() {
  // The query is parsed while the arguments are read, so search receives a finished Query through
  // a.custom. The std::any has to hold exactly that type, and a malformed query ends as an error
  // text before the handler runs.
  register_arg_reader(ArgType::Query, [](const json& v) -> std::expected<std::any, std::string> {
    auto q = query_from_json(v);
    if (!q) return std::unexpected(q.error());
    return std::any(std::move(*q));
  });
  // Rows of folders and links ask the file system (after the index lock), so these run on the
  // blocking pool.
  register_handler("children", children, RunOn::Blocking);
  // This one and ancestors answer from the tree alone and read no disk facts, so they do without
  // the blocking pool.
  register_handler("index_of", index_of);
  register_handler("node_info", node_info_cmd, RunOn::Blocking);
  register_handler("ancestors", ancestors);
  register_handler("search", search, RunOn::Blocking);
}

}  // namespace kv
