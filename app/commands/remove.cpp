// Commands of deleting: whether an item may be deleted, the trash of a drive, the history.
#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/index/tree_ops.h"
#include "core/remove/bin.h"
#include "core/remove/history.h"
#include "core/remove/honest.h"
#include "core/remove/protect.h"
#include "core/scan/walk.h"

namespace kv {
namespace {

json bin_json(const remove::BinInfo& b) {
  json j = json::object();
  j["items"] = b.items;
  j["bytes"] = b.bytes;
  j["capacity"] = or_null(b.capacity);
  j["disabled"] = b.disabled;
  return j;
}

remove::HonestAnswer basket_honest_job(uint64_t index_generation, ScanState& state,
                                       const std::vector<NodeId>& ids) {
  // The storage is asked before the lock: no system call while the index is held.
  const os::MediaKind media = scan_media_kind(state.root);
  std::optional<remove::HonestRequest> req;
  {
    IndexGuard g = lock_index(state, "basket_honest");
    req = remove::honest_request(g.tree(), index_generation, ids, media);
    release_index_lock(g);
  }
  if (!req) return {};
  return remove::single_flight_cache(std::move(req->key), std::move(req->work));
}

}  // namespace

void register_remove_commands() {
  register_handler(
      "protection",
      [](const Args& a, Ctx& c) -> Reply {
        auto cur = current_index(c.state);
        if (!cur) return std::unexpected(cur.error());
        std::string path;
        {
          IndexGuard g = lock_index(*cur->state, "path_of");
          if (auto ok = check_node_id(g.tree(), a.id("id")); !ok)
            return std::unexpected(ok.error());
          path = full_path(g.tree(), a.id("id"));
          release_index_lock(g);
        }
        auto env = remove::system_protect_env();
        auto p = remove::protection_reason(path, remove::protected_roots(env), env);
        json j = json::object();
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
    j["ready"] = r.result.has_value();
    j["total"] = r.result ? r.result->listed : 0;
    j["freed"] = r.result ? r.result->freed : 0;
    j["shared"] = r.result ? r.result->shared : 0;
    j["estimated"] = r.result ? r.result->estimated : false;
    j["checked"] = r.checked;
    j["toCheck"] = r.to_check;
    return ok(std::move(j));
  });
  register_handler("history_list", [](const Args&, Ctx&) -> Reply {
    return ok(remove::history_json(remove::load_history(remove::history_path())));
  });
}

}  // namespace kv
