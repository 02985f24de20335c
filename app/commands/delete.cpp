// Commands of the delete road: the plan of a deletion.
#include "app/commands/delete.h"

#include <chrono>
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/os/procs.h"
#include "core/remove/bin.h"
#include "core/remove/plan.h"
#include "core/remove/protect.h"
#include "core/remove/selection.h"

namespace kv {
namespace {

struct SuggestionSlot {
  std::mutex mutex;
  PlanSuggestions source;
};
SuggestionSlot& suggestion_slot() {
  static SuggestionSlot* s = new SuggestionSlot;
  return *s;
}

std::expected<std::vector<remove::RuleHits>, std::string> plan_suggestions(AppState& app) {
  PlanSuggestions source;
  {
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
  j["freed"] = or_null(p.freed);
  j["shared"] = or_null(p.shared);
  return j;
}

Reply plan_delete(const Args& a, Ctx& c) {
  auto hits = plan_suggestions(c.state);
  if (!hits) return fail(hits.error());
  auto cur = current_index(c.state);
  if (!cur) return fail(cur.error());
  ScanState& st = *cur->state;
  std::vector<remove::PlanItem> items;
  {
    IndexGuard g = lock_index(st, "plan_delete");
    items = remove::plan_items(g.tree(), a.ids("ids"));
    release_index_lock(g);
  }
  // The protection test looks at the disk (mount table, existence tests): outside the lock.
  auto split = remove::split_protected(items, remove::system_protect_env());
  if (auto ms = remove::test_hook_millis("KORVANTEL_TEST_SLOW_PLAN_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  auto again = current_index(c.state);
  if (!again) return fail(again.error());
  auto honest = basket_honest_job(again->generation, st, split.allowed);
  remove::DeletePlan plan;
  plan.blocked = std::move(split.blocked);
  if (!split.allowed_paths.empty()) {
    plan.drive = remove::drive_root_form(split.allowed_paths.front());
    plan.bin = remove::recycle_bin_info_of(plan.drive);
  }
  std::vector<std::string> rule_ids;
  {
    IndexGuard g = lock_index(st, "plan_delete");
    remove::plan_finish(g.tree(), split.allowed, *hits, honest.result, plan, rule_ids);
    release_index_lock(g);
  }
  read_disk_facts(plan.rows);
  if (!rule_ids.empty())
    plan.close_apps = remove::close_apps_for(rule_ids, os::running_processes());
  return ok(plan_json(plan));
}

}  // namespace

void set_plan_suggestions(PlanSuggestions source) {
  std::lock_guard g(suggestion_slot().mutex);
  suggestion_slot().source = std::move(source);
}

void register_delete_commands() { register_handler("plan_delete", plan_delete, RunOn::Blocking); }

}  // namespace kv
