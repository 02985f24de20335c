// Commands of the delete road: the plan of a deletion, the deletion itself and its stop.
#include "app/commands/delete.h"

#include <chrono>
#include <iterator>
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/test_hooks.h"
#include "core/frame/wtf8.h"
#include "core/os/procs.h"
#include "core/remove/bin.h"
#include "core/remove/delete.h"
#include "core/remove/plan.h"
#include "core/remove/protect.h"
#include "core/remove/selection.h"

namespace kv {
namespace {

// The mutex guards source, which is replaced by set_plan_suggestions and read by every plan.
struct SuggestionSlot {
  std::mutex mutex;
  PlanSuggestions source;
};
SuggestionSlot& suggestion_slot() {
  // Allocated once and never deleted, so threads still running while the program shuts down cannot
  // meet a destroyed mutex.
  static SuggestionSlot* s = new SuggestionSlot;
  return *s;
}

std::expected<std::vector<remove::RuleHits>, std::string> plan_suggestions(AppState& app) {
  PlanSuggestions source;
  {
    // The function is copied out and called after the mutex is released. A slow source then blocks
    // nobody, and one that calls set_plan_suggestions does not deadlock.
    std::lock_guard g(suggestion_slot().mutex);
    source = suggestion_slot().source;
  }
  if (source) return source(app);
  // Without the suggestions the plan still needs an index, as reading them would.
  if (auto cur = current_index(app); !cur) return std::unexpected(cur.error());
  return std::vector<remove::RuleHits>{};
}

json blocked_json(const std::vector<remove::BlockedRow>& rows) {
  json a = json::array();
  for (const auto& r : rows) {
    json j = json::object();
    j["id"] = r.id;
    j["path"] = r.path;
    j["reason"] = r.reason;
    j["warnOnly"] = r.warn_only;
    a.push_back(std::move(j));
  }
  return a;
}

json plan_json(const remove::DeletePlan& p) {
  json j = json::object();
  j["ids"] = p.ids;
  j["total"] = p.total;
  j["rows"] = list_rows_json(p.rows);
  j["blocked"] = blocked_json(p.blocked);
  j["drive"] = p.drive;
  j["bin"] = bin_json(p.bin);
  j["tooBigForBin"] = p.too_big_for_bin;
  j["closeApps"] = p.close_apps;
  // The two sizes go out as null when the plan has no figure for them, which is different from a
  // size of zero.
  j["freed"] = or_null(p.freed);
  j["shared"] = or_null(p.shared);
  return j;
}

// Builds the plan in two holds of the index lock, with the slow work between them. The first hold
// turns ids into items, then protection and the honest job run unlocked, and the second hold lets
// plan_finish complete the plan from the tree. Nothing is deleted here.
Reply plan_delete(const Args& a, Ctx& c) {
  KV_TRY(cur, index_of_call(a));
  // Fetched before the lock is taken, because the source gets the whole application state and is
  // free to use the index itself.
  auto hits = plan_suggestions(c.state);
  if (!hits) return fail(hits.error());
  ScanState& st = *cur.state;
  std::vector<remove::PlanItem> items;
  std::vector<remove::BlockedRow> unknown;
  {
    IndexGuard g = lock_index(st, "plan_delete");
    // Ids outside the tree do not fail the plan. They become blocked rows with an empty path and
    // the check's message as their reason.
    for (NodeId id : remove::ids_beyond(g.tree(), a.ids("ids")))
      unknown.push_back({id, "", check_node_id(g.tree(), id).error(), false});
    items = remove::plan_items(g.tree(), a.ids("ids"));
    release_index_lock(g);
  }
  // The protection test looks at the disk (mount table, existence tests): outside the lock.
  auto split = remove::split_protected(items, remove::system_protect_env());
  // Sleeps only when the hook gives a value. It stretches the gap between the two holds, while the
  // index is unlocked.
  if (auto ms = test_hook_millis("KORVANTEL_TEST_SLOW_PLAN_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  // Keyed by the generation the ids were checked for: a scan published since has its own state,
  // and its generation would file this tree's answer under the other tree's key.
  auto honest = basket_honest_job(cur.generation, st, split.allowed);
  remove::DeletePlan plan;
  // Unknown ids come first in the blocked list, followed by the rows the protection rules held
  // back.
  plan.blocked = std::move(unknown);
  plan.blocked.insert(plan.blocked.end(), std::make_move_iterator(split.blocked.begin()),
                      std::make_move_iterator(split.blocked.end()));
  // Drive and bin are taken from the first allowed path and stand for the whole plan. When
  // everything is blocked there is no first path, and both keep their default values.
  if (!split.allowed_paths.empty()) {
    plan.drive = remove::drive_root_form(split.allowed_paths.front());
    plan.bin = remove::plan_bin_info_of(plan.drive);
  }
  std::vector<std::string> rule_ids;
  {
    IndexGuard g = lock_index(st, "plan_delete");
    // Uses the same state as the first hold, so the allowed ids still mean the same nodes. It
    // fills both plan and rule_ids, and the lines after it depend on them.
    remove::plan_finish(g.tree(), split.allowed, *hits, honest.result, plan, rule_ids);
    release_index_lock(g);
  }
  read_disk_facts(plan.rows);
  // Running processes are listed only if a suggestion rule matched, since without rule ids there
  // are no applications to name.
  if (!rule_ids.empty())
    plan.close_apps = remove::close_apps_for(rule_ids, os::running_processes());
  return ok(plan_json(plan));
}

// Keys in ascending byte order, as the event's text carries them.
json progress_json(const remove::DeleteProgress& p) {
  json j = json::object();
  // A file name can hold bytes that are not valid UTF-8, which JSON text cannot carry, so it is
  // converted with loss. The result is for display and may not lead back to the file.
  j["current"] = lossy_utf8(p.current);
  j["currentBytes"] = p.current_bytes;
  j["currentCount"] = p.current_count;
  j["currentFiles"] = p.current_files;
  j["currentFilesDone"] = p.current_files_done;
  j["done"] = p.done;
  j["doneBytes"] = p.done_bytes;
  j["doneFiles"] = p.done_files;
  j["index"] = p.index;
  j["permanent"] = p.permanent;
  j["phase"] = p.phase;
  j["phaseN"] = p.phase_n;
  j["phaseTotal"] = p.phase_total;
  j["total"] = p.total;
  j["totalBytes"] = p.total_bytes;
  j["totalFiles"] = p.total_files;
  return j;
}

json result_json(const remove::DeleteResult& r) {
  json failed = json::array();
  for (const auto& f : r.failed) {
    json j = json::object();
    j["id"] = f.id;
    j["path"] = f.path;
    j["reason"] = f.reason;
    failed.push_back(std::move(j));
  }
  // Kept apart from the failed rows: a partial item has lost some of its content already, so it
  // carries both what was done and what is left.
  json partial = json::array();
  for (const auto& p : r.partial) {
    json j = json::object();
    j["id"] = p.id;
    j["path"] = p.path;
    j["bytesDone"] = p.bytes_done;
    j["filesLeft"] = p.files_left;
    j["bytesLeft"] = p.bytes_left;
    j["reason"] = p.reason;
    partial.push_back(std::move(j));
  }
  json j = json::object();
  j["permanent"] = r.permanent;
  j["done"] = r.done;
  j["bytes"] = r.bytes;
  j["failed"] = std::move(failed);
  j["stopped"] = r.stopped;
  j["stoppedBytes"] = r.stopped_bytes;
  j["partial"] = std::move(partial);
  // Null when the free space was not known, so the caller does not mistake it for a full disk.
  j["freeBefore"] = or_null(r.free_before);
  j["freeAfter"] = or_null(r.free_after);
  j["freedEstimate"] = r.freed_estimate;
  j["drive"] = r.drive;
  j["bin"] = bin_json(r.bin);
  return j;
}

// Without a host callback the event is dropped silently, and the command that sent it goes on.
void emit_event(AppState& app, std::string_view name, const json& payload) {
  if (app.host.emit) app.host.emit(name, payload);
}

// Does not rely on an earlier plan: ids and protection are checked again here, because the disk
// may have changed since. Items that are turned down are collected in refused and the others go
// ahead.
Reply delete_items(const Args& a, Ctx& c) {
  KV_TRY(cur, index_of_call(a));
  // A shared reference keeps this state alive through the whole deletion, even if a new scan
  // becomes the current index meanwhile.
  std::shared_ptr<ScanState> st = cur.state;
  std::vector<remove::SelectedItem> items;
  std::vector<remove::FailedRow> refused;
  {
    IndexGuard g = lock_index(*st, "delete_items");
    // An id outside the tree becomes a refused row with an empty path, so one stale id does not
    // stop the rest.
    for (NodeId id : remove::ids_beyond(g.tree(), a.ids("ids")))
      refused.push_back({id, "", check_node_id(g.tree(), id).error()});
    items = remove::selected_items(g.tree(), a.ids("ids"));
    release_index_lock(g);
  }
  // The protection test looks at the disk: after the lock is released.
  items = remove::refuse_protected(std::move(items), remove::system_protect_env(), refused);
  AppState& app = c.state;
  // Holds a reference to the application state, not to the call context. Each progress report is
  // sent on as an event while run_delete works.
  auto sink = [&app](const remove::DeleteProgress& p) {
    emit_event(app, "delete-progress", progress_json(p));
  };
  // Runs to the end within this call, without the index lock being held here. The refused rows are
  // handed over together with the items.
  auto r = remove::run_delete(*st, std::move(items), std::move(refused), a.flag("permanent"), sink);
  return ok(result_json(r));
}

Reply cancel_delete(const Args&, Ctx& c) {
  // Only raises the flag and returns, so the reply can arrive while the deletion is still
  // finishing its current step. The final figures come from the reply to delete_items.
  remove::delete_stop_flag.store(true);
  emit_event(c.state, "delete-stopping", json(true));
  return ok_null();
}

}  // namespace

PlanSuggestions set_plan_suggestions(PlanSuggestions source) {
  std::lock_guard g(suggestion_slot().mutex);
  // After the swap the parameter holds the former source, which is returned so that the caller can
  // put it back later. Setting an empty function makes plans go on without suggestions.
  std::swap(suggestion_slot().source, source);
  return source;
}

void register_delete_commands() {
  register_handler("plan_delete", plan_delete, RunOn::Blocking);
  register_handler("delete_items", delete_items, RunOn::Blocking);
  // Stores a flag and sends an event, so it needs no place in the blocking pool, where a long
  // deletion may be running.
  register_handler("cancel_delete", cancel_delete);
}

}  // namespace kv
