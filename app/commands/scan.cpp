// Scanning commands: start and cancel a scan, saved indexes, exclusion rules, folder refresh.
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/low_load.h"
#include "core/frame/sys_facts.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"
#include "core/os/error.h"
#include "core/os/volumes.h"
#include "core/scan/access.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/open_index.h"
#include "core/scan/progress.h"
#include "core/scan/refresh.h"
#include "core/scan/scan_thread.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Puts the new state into the index slot and cancels the one it replaces.
void install_index(AppState& app, std::shared_ptr<ScanState> st, uint64_t id) {
  std::lock_guard g(app.index_mutex);
  if (app.index) app.index->cancel.store(true);
  app.index = std::move(st);
  app.index_generation = id;
}

void store_origin(AppState& app, uint64_t id, const ProgressOrigin& o) {
  std::lock_guard g(app.origin_mutex);
  ScanOrigin so;
  so.generation = id;
  so.mode = o.mode;
  so.media = o.storage;
  so.scanned_at = o.scanned_at;
  so.low_load = o.low_load;
  app.origin = so;
}

// The page's event channel, copied so that the progress thread never reaches back into the
// application state.
EmitFn progress_emitter(AppState& app) {
  auto emit = app.host.emit;
  return [emit](const json& payload) {
    if (emit) emit("scan-progress", payload);
  };
}

bool is_drive_root(const std::string& root) {
  auto m = os::mount_of(root);
  return m && m->mount_point == root;
}

Reply start_scan(const Args& a, Ctx& c) {
  const std::string& path = a.text("path");
  log_line("ipc", "start_scan " + path);
  if (auto acc = check_folder_access(path, access_timeout_seconds(path)); !acc) {
    log_line("scan", "cannot start: " + acc.error());
    return fail(acc.error());
  }
  // A scan root's name fills the node's whole name-length field; a longer root cannot be stored.
  if (auto root = normalize_scan_root(path); root && root->size() > kMaxNameLen)
    return fail(translate("err.scan", {{"path", path}, {"e", os::os_error(ENAMETOOLONG).text}}));
  auto made = new_scan_state(path);
  if (!made) return fail(translate("err.scan", {{"path", path}, {"e", made.error()}}));
  std::shared_ptr<ScanState> st = *made;
  const uint64_t id = c.state.generation_counter.fetch_add(1) + 1;
  install_index(c.state, st, id);

  ScanPlan plan = plan_scan(st->root, c.state.options.simulate_network, low_load_settings());
  const std::string data = data_dir();
  plan.options.filter =
      std::make_shared<ExclusionFilter>(compile_exclude_filter(load_exclude_rules(data)));
  ProgressOrigin origin{std::nullopt, plan.mode, scan_media_kind(st->root), plan.network};
  store_origin(c.state, id, origin);
  if (plan.mode == "walk" && is_drive_root(st->root)) {
    VolumeInfo v = volume_info_with_timeout(st->root, std::chrono::seconds(2));
    if (v.ready && v.total > v.free) st->work_total.store(v.used);
  }
  if (auto r = start_scan_thread(ScanJob{st, plan.options, id, plan.mode, index_dir(data)}); !r)
    return fail(r.error());
  if (auto r = start_progress_thread(progress_emitter(c.state), id, st, origin); !r)
    return fail(r.error());
  return ok(json{{"scanId", id}, {"root", lossy_utf8(st->root)}});
}

Reply open_index(const Args& a, Ctx& c) {
  const std::string& root = a.text("root");
  const auto t0 = Clock::now();
  auto loaded = load_saved_index(index_dir(data_dir()), root);
  if (!loaded) return fail(translate("err.openLast", {{"e", loaded.error()}}));
  const double ms = ms_since(t0);
  IndexHeader& h = loaded->first;
  char buf[64];
  std::snprintf(buf, sizeof buf, " nodes) in %.0f ms", ms);
  log_line("index", "loaded " + h.root + " (" + std::to_string(loaded->second.nodes.size()) + buf);
  auto st = scan_state_from_index(h.root, std::move(loaded->second), ms);
  const uint64_t id = c.state.generation_counter.fetch_add(1) + 1;
  install_index(c.state, st, id);
  ProgressOrigin origin{h.scanned_at, "saved", "", false};
  store_origin(c.state, id, origin);
  if (auto r = start_progress_thread(progress_emitter(c.state), id, st, origin); !r)
    return fail(r.error());
  return ok(json{{"scanId", id}, {"root", lossy_utf8(h.root)}});
}

// The refresh of one folder, shared by refresh_folder and unexclude.
Reply refresh(AppState& app, NodeId id, const char* label) {
  KV_TRY(cur, current_index(app));
  std::string path, display;
  {
    IndexGuard g = lock_index(*cur.state, label);
    if (auto ok = check_node_id(g.tree(), id); !ok) return fail(ok.error());
    const Node& n = g.tree().node(id);
    if (!n.is_dir()) return fail(translate("err.refreshDirOnly"));
    if (!n.is_live()) return fail(translate("err.noNode", {{"id", std::to_string(id)}}));
    path = node_path_bytes(g.tree(), id);
    display = full_path(g.tree(), id);
    const bool entered = !n.is_reparse();
    release_index_lock(g);
    // A mount point is recorded but never entered, like a link to a folder: walking it would
    // graft another file system into the scan.
    if (!entered)
      return fail(translate("err.refresh", {{"path", display}, {"e", translate("err.notDir")}}));
  }
  const auto t0 = Clock::now();
  auto fresh = walk_folder_fresh(path, data_dir());
  if (!fresh) return fail(translate("err.refresh", {{"path", display}, {"e", fresh.error()}}));
  std::lock_guard g(cur.state->mutex);
  auto files = graft_fresh(cur.state->tree, id, std::move(*fresh));
  if (!files) return fail(files.error());
  char buf[64];
  std::snprintf(buf, sizeof buf, " files in %.0f ms", ms_since(t0));
  log_line("refresh", display + ": " + std::to_string(*files) + buf);
  return ok(json(*files));
}

Reply unexclude(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  std::string name, path;
  {
    IndexGuard g = lock_index(*cur.state, "unexclude");
    if (auto ok = check_node_id(g.tree(), id); !ok) return fail(ok.error());
    name = node_name_text(g.tree(), id);
    path = full_path(g.tree(), id);
    release_index_lock(g);
  }
  const std::string data = data_dir();
  ExcludeRules rules = load_exclude_rules(data);
  if (unexclude_path(rules, name, path)) {
    if (auto s = save_exclude_rules(data, rules); !s) return fail(s.error());
    log_line("exclude", "rule for " + path + " removed");
  }
  return refresh(c.state, id, "refresh_folder");
}

}  // namespace

void register_scan_commands() {
  register_arg_reader(ArgType::Rules, [](const json& v) -> std::expected<std::any, std::string> {
    auto r = parse_exclude_rules(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });
  register_handler("start_scan", start_scan, RunOn::Blocking);
  register_handler("cancel_scan", [](const Args&, Ctx& c) -> Reply {
    std::lock_guard g(c.state.index_mutex);
    if (c.state.index) c.state.index->cancel.store(true);
    return ok_null();
  });
  register_handler(
      "saved_indexes",
      [](const Args&, Ctx&) -> Reply {
        json list = json::array();
        for (const auto& h : list_saved_indexes(index_dir(data_dir())))
          list.push_back(index_header_json(h));
        return ok(std::move(list));
      },
      RunOn::Blocking);
  register_handler("open_index", open_index, RunOn::Blocking);
  register_handler(
      "exclude_rules",
      [](const Args&, Ctx&) -> Reply {
        json common = json::array();
        for (const auto& p : exclude_presets())
          common.push_back(json::array({translate(p.label_key), p.name}));
        return ok(json{{"rules", exclude_rules_json(load_exclude_rules(data_dir()))},
                       {"common", std::move(common)}});
      },
      RunOn::Blocking);
  register_handler(
      "set_exclude_rules",
      [](const Args& a, Ctx&) -> Reply {
        if (auto s = save_exclude_rules(data_dir(), a.custom<ExcludeRules>("rules")); !s)
          return fail(s.error());
        return ok_null();
      },
      RunOn::Blocking);
  register_handler(
      "refresh_folder",
      [](const Args& a, Ctx& c) -> Reply { return refresh(c.state, a.id("id"), "refresh_folder"); },
      RunOn::Blocking);
  register_handler("unexclude", unexclude, RunOn::Blocking);
}

}  // namespace kv
