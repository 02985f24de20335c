// Commands of deleting: whether an item may be deleted, the trash of a drive, the history.
#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/index/tree_ops.h"
#include "core/remove/bin.h"
#include "core/remove/history.h"
#include "core/remove/protect.h"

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
  register_handler("history_list", [](const Args&, Ctx&) -> Reply {
    return ok(remove::history_json(remove::load_history(remove::history_path())));
  });
}

}  // namespace kv
