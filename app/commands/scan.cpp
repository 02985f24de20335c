// Scanning commands: start and cancel a scan, saved indexes, exclusion rules, folder refresh.
#include <chrono>
#include <cstdio>

#include "app/after_scan.h"
#include "app/commands/commands.h"
#include "app/commands/index_slices.h"
#include "app/commands/scan_json.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/data_dir.h"
#include "core/frame/log.h"
#include "core/frame/low_load.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"
#include "core/remove/bin.h"
#include "core/remove/selection.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/open_index.h"
#include "core/scan/progress.h"
#include "core/scan/refresh.h"
#include "core/scan/scan_start.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the state the next scan id, puts it into the index slot (cancelling the one it
// replaces), then records its origin. The two slots are taken one after the other, never
// together.
uint64_t install_index(AppState& app, std::shared_ptr<ScanState> st, const ScanOrigin& origin) {
  // A first count of a full trash takes seconds: made now, it is ready for the first plan.
  remove::warm_bin_facts(remove::drive_root_form(st->root));
  const uint64_t id = app.generation_counter.fetch_add(1) + 1;
  {
    std::lock_guard g(app.index_mutex);
    if (app.index) {
      app.index->replaced.store(true);
      app.index->cancel.store(true);
    }
    app.index = std::move(st);
    app.index_generation = id;
  }
  std::lock_guard g(app.origin_mutex);
  app.origin_scan_id = id;
  app.origin = origin;
  return id;
}

// The page's event channel, copied so that the progress thread never reaches back into the
// application state.
ProgressSink progress_emitter(AppState& app) {
  auto emit = app.host.emit;
  return [emit](const ScanProgress& p) {
    if (emit) emit("scan-progress", scan_progress_json(p));
  };
}

Reply scan_started(uint64_t id, const std::string& root) {
  return ok(json{{"scanId", id}, {"root", lossy_utf8(root)}});
}

Reply start_scan(const Args& a, Ctx& c) {
  const std::string& path = a.text("path");
  log_line("ipc", "start_scan " + path);
  KV_TRY(scan, prepare_scan(ScanRequest{path, c.state.options.simulate_network, low_load_settings(),
                                        data_dir(), c.state.options.mft}));
  const uint64_t id = install_index(c.state, scan.state, scan.origin);
  if (auto r = launch_scan(scan, id, progress_emitter(c.state), after_scan); !r)
    return fail(r.error());
  return scan_started(id, scan.state->root);
}

Reply open_index(const Args& a, Ctx& c) {
  KV_TRY(opened, open_saved_index(index_dir(data_dir()), a.text("root")));
  const uint64_t id = install_index(c.state, opened.state, opened.origin);
  if (auto r = start_progress_thread(progress_emitter(c.state), id, opened.state, opened.origin);
      !r)
    return fail(r.error());
  return scan_started(id, opened.state->root);
}

// The refresh of one folder, shared by refresh_folder and unexclude. The tree is read under the
// index lock; the walk and every look at the disk happen outside it.
Reply refresh(AppState& app, NodeId id, const char* label) {
  KV_TRY(cur, current_index(app));
  RefreshTarget target;
  {
    IndexGuard g = lock_index(*cur.state, label);
    if (auto ok = check_node_id(g.tree(), id); !ok) return fail(ok.error());
    KV_TRY(t, refresh_target(g.tree(), id));
    target = std::move(t);
    release_index_lock(g);
  }
  const auto t0 = Clock::now();
  KV_TRY(fresh, walk_folder_fresh(target, data_dir()));
  // The folder is first compared with the fresh listing, and only a changed one needs the sums
  // of its ancestors; both are made in slices of short holds, and the graft takes the hold of
  // the last slice, so it finds them made on the tree it changes and needs no pass over the
  // whole tree itself.
  std::expected<uint64_t, std::string> files;
  std::optional<SubtreeMatch> match;
  std::optional<GraftSums> sums;
  in_slices(
      *cur.state, label,
      [&](const Tree& t) {
        match.emplace(t, id, fresh);
        sums.reset();
        return true;
      },
      [&](const Tree& t, bool all) {
        // The sums start in the hold after the one that found a change.
        if (!match->done()) {
          match->step(t, fresh, all ? 0 : kIdsPerHold);
          if (!all && !match->unchanged_on(t, id)) return false;
        }
        if (match->unchanged_on(t, id)) return true;
        if (!sums) sums.emplace(t, id < t.node_count() ? id : 0);
        sums->step(t, all ? 0 : kIdsPerHold);
        return sums->done();
      },
      [&](Tree& t) {
        files = graft_fresh(t, id, std::move(fresh), sums ? &*sums : nullptr, &*match);
      });
  if (!files) return fail(files.error());
  char buf[64];
  std::snprintf(buf, sizeof buf, " files in %.0f ms",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  log_line("refresh", target.display + ": " + std::to_string(*files) + buf);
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
  if (auto r = unexclude_stored(data_dir(), name, path); !r) return fail(r.error());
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
        return ok(exclude_rules_answer(load_exclude_rules(data_dir())));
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
