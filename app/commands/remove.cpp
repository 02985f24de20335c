// Commands of deleting: whether an item may be deleted, the trash of a drive, the cleanup
// basket and its really-freed space, the history and the restore from the trash.
#include "app/commands/commands.h"
#include "app/commands/delete.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/history/history.h"
#include "core/index/rows.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "core/remove/basket.h"
#include "core/remove/bin.h"
#include "core/remove/freed_cache.h"
#include "core/remove/interrupted.h"
#include "core/remove/protect.h"
#include "core/remove/restore.h"
#include "core/remove/selection.h"
#include "core/scan/walk.h"

namespace kv {

// `capacity` goes through or_null, so a drive with no known capacity reaches the page as null and
// not as a number it could take for a limit.
json bin_json(const remove::BinInfo& b) {
  json j = json::object();
  j["items"] = b.items;
  j["bytes"] = b.bytes;
  j["capacity"] = or_null(b.capacity);
  j["disabled"] = b.disabled;
  return j;
}

// Works in two steps so that the index is held only briefly: the request, a key and its work, is
// built from the tree under the lock, and the work is handed to single_flight_cache after the hold
// has ended. The generation goes into the request with the ids, because node ids have a meaning
// only within one index.
remove::HonestAnswer basket_honest_job(uint64_t index_generation, ScanState& state,
                                       const std::vector<NodeId>& ids) {
  // The storage is asked before the lock: no system call while the index is held.
  const os::MediaKind media = scan_media_kind(state.root);
  // Declared outside the block so that the request outlives the guard; it stays empty if
  // honest_request has nothing to offer.
  std::optional<remove::HonestRequest> req;
  {
    IndexGuard g = lock_index(state, "basket_honest");
    req = remove::honest_request(g.tree(), index_generation, ids, media);
    release_index_lock(g);
  }
  // With no request the caller gets a default answer, which holds no result; basket_honest then
  // replies with `ready` false.
  if (!req) return {};
  return remove::single_flight_cache(std::move(req->key), std::move(req->work));
}

// The handlers that read the index share one pattern: find the index, hold its lock just long
// enough to check ids and copy out paths, rows or a root, then release it. Slow work such as
// reading the disk or writing the basket belongs before or after that block, since other commands
// wait for the same lock.
void register_remove_commands() {
  register_handler(
      "protection",
      [](const Args& a, Ctx& c) -> Reply {
        // An index is needed only to turn the id into a path; the protection rules themselves work
        // on the path text.
        auto cur = current_index(c.state);
        if (!cur) return std::unexpected(cur.error());
        std::string path;
        {
          IndexGuard g = lock_index(*cur->state, "path_of");
          // The id comes from the page and may be from an older listing, so it is checked before
          // full_path uses it to reach into the tree.
          if (auto ok = check_node_id(g.tree(), a.id("id")); !ok)
            return std::unexpected(ok.error());
          path = full_path(g.tree(), a.id("id"));
          release_index_lock(g);
        }
        // One environment serves both the list of protected roots and the check against it, so the
        // two can't disagree within a call.
        auto env = remove::system_protect_env();
        auto p = remove::protection_reason(path, remove::protected_roots(env), env);
        json j = json::object();
        // Three outcomes: "block" for a protected path, "warn" when the reason has `warn_only`
        // set, and null when there is no reason. `reason` is null in exactly the same case as
        // `level`.
        j["level"] = p ? json(p->warn_only ? "warn" : "block") : json(nullptr);
        j["reason"] = p ? json(p->reason) : json(nullptr);
        return ok(std::move(j));
      },
      RunOn::Blocking);
  register_handler(
      "recycle_bin_info",
      [](const Args& a, Ctx&) -> Reply {
        return ok(bin_json(remove::recycle_bin_info_of(a.text("root"))));
      },
      RunOn::Blocking);
  register_handler(
      "empty_recycle_bin",
      [](const Args& a, Ctx&) -> Reply {
        if (auto r = remove::empty_recycle_bin(a.text("root")); !r)
          return std::unexpected(r.error());
        return ok(json(nullptr));
      },
      RunOn::Blocking);
  register_handler("basket_honest", [](const Args& a, Ctx& c) -> Reply {
    auto cur = current_index(c.state);
    if (!cur) return std::unexpected(cur.error());
    auto r = basket_honest_job(cur->generation, *cur->state, a.ids("ids"));
    json j = json::object();
    // The page has to look at `ready` before the numbers: without a result the sizes below are
    // sent as 0, which means not known yet and not that nothing would be freed.
    j["ready"] = r.result.has_value();
    j["total"] = r.result ? r.result->listed : 0;
    j["freed"] = r.result ? r.result->freed : 0;
    j["shared"] = r.result ? r.result->shared : 0;
    j["estimated"] = r.result ? r.result->estimated : false;
    j["checked"] = r.checked;
    j["toCheck"] = r.to_check;
    return ok(std::move(j));
  });
  register_handler(
      "basket_save",
      [](const Args& a, Ctx& c) -> Reply {
        // Unlike its neighbours this handler takes the index that the call's own arguments select,
        // not simply the current one, so the ids are read against the tree they were meant for.
        auto cur = index_of_call(a);
        if (!cur) return std::unexpected(cur.error());
        std::vector<std::string> paths;
        std::string root;
        {
          IndexGuard g = lock_index(*cur->state, "basket_save");
          // All ids are checked before any path is made: a single unknown id refuses the whole
          // save, and the basket stored earlier stays as it was.
          for (NodeId id : a.ids("ids"))
            if (auto known = check_node_id(g.tree(), id); !known) return fail(known.error());
          paths = remove::basket_paths(g.tree(), a.ids("ids"));
          // The root is copied under the same hold as the paths, since it is the key under which
          // basket_restore later looks the basket up.
          root = cur->state->root;
          release_index_lock(g);
        }
        auto saved = remove::save_basket(remove::basket_dir(), root, paths, unix_now());
        if (!saved) return fail(translate("err.saveBasket", {{"e", saved.error().text}}));
        log_line("basket", "saved " + std::to_string(paths.size()) + " items");
        return ok_null();
      },
      RunOn::Blocking);
  register_handler(
      "basket_restore",
      [](const Args&, Ctx& c) -> Reply {
        auto cur = current_index(c.state);
        if (!cur) return std::unexpected(cur.error());
        // What is stored are paths, not ids, because ids do not carry over to another scan;
        // restore_basket_ids maps them onto the current tree.
        auto saved = remove::load_basket(remove::basket_dir(), cur->state->root);
        remove::BasketRestore r;
        // With nothing saved, neither the tags file nor the index lock is touched, and the reply
        // is made from the default record.
        if (!saved.paths.empty()) {
          // The tags are read from disk before the lock is taken, which keeps the file access out
          // of the hold.
          auto marks = load_tags(tags_path());
          IndexGuard g = lock_index(*cur->state, "basket_restore");
          r = remove::restore_basket_ids(g.tree(), saved, marks);
          log_line("basket", "restored " + std::to_string(r.ids.size()) + " items, " +
                                 std::to_string(r.missing) + " gone, " + std::to_string(r.kept) +
                                 " kept");
          release_index_lock(g);
        }
        json j = json::object();
        j["ids"] = r.ids;
        j["missing"] = r.missing;
        j["kept"] = r.kept;
        return ok(std::move(j));
      },
      RunOn::Blocking);
  register_handler("basket_summary", [](const Args& a, Ctx& c) -> Reply {
    auto cur = current_index(c.state);
    if (!cur) return std::unexpected(cur.error());
    std::vector<NodeId> top;
    uint64_t total = 0;
    std::vector<ListRow> rows;
    {
      IndexGuard g = lock_index(*cur->state, "basket_summary");
      // The total, the rows and the returned `ids` all come from this reduced list and not from
      // the ids sent. If five ids come in and three are left, the page gets three ids, three rows
      // and the sum of three sizes.
      top = remove::top_level_selection(g.tree(), a.ids("ids"));
      for (NodeId id : top) {
        total += g.tree().node(id).size;
        rows.push_back(list_row(g.tree(), id));
      }
      release_index_lock(g);
    }
    // Adds to the rows what has to be asked from the disk. It needs the finished rows but not the
    // tree, so it runs after the release and before they are turned into JSON.
    read_disk_facts(rows);
    json j = json::object();
    j["ids"] = top;
    j["total"] = total;
    j["rows"] = list_rows_json(rows);
    return ok(std::move(j));
  });
  register_handler(
      "history_restore",
      [](const Args& a, Ctx&) -> Reply {
        // The id here names a history entry, not a node, so no index is needed.
        auto r = remove::history_restore(a.u("id"));
        if (!r) return fail(r.error());
        return ok(json(*r));
      },
      RunOn::Blocking);
  register_handler(
      "history_list",
      [](const Args&, Ctx&) -> Reply {
        // A run killed in an earlier process is shown for what it is, not as still running.
        (void)remove::recover_interrupted_runs();
        // Loaded only after the recovery above; read earlier, the list would show the entries as
        // they stood before it.
        return ok(history::history_json(history::load_history(history::history_path())));
      },
      RunOn::Blocking);
  register_handler(
      "history_interrupted",
      [](const Args&, Ctx&) -> Reply {
        json a = json::array();
        // The same recovery as in history_list, but here its return value is the answer: one
        // object for each run, or an empty array when there are none.
        for (const auto& r : remove::recover_interrupted_runs()) {
          json j = json::object();
          j["id"] = r.id;
          j["kind"] = r.kind;
          j["items"] = r.items;
          j["done"] = r.done;
          j["bytes"] = r.bytes;
          j["note"] = r.note;
          a.push_back(std::move(j));
        }
        return ok(std::move(a));
      },
      RunOn::Blocking);
}

}  // namespace kv
