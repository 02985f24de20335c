// Commands of moving folders to another drive and back: the plan, the start, its status and
// cancel, and the two ways to start a move back.
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/frame/wtf8.h"
#include "core/history/history.h"
#include "core/index/tree_ops.h"
#include "core/move/move_back.h"
#include "core/move/move_job.h"
#include "core/move/move_plan.h"
#include "core/move/volumes.h"
#include "core/os/links.h"

namespace kv {
namespace {

json target_json(const move::MoveTarget& t) {
  json j = json::object();
  j["drive"] = t.drive;
  j["label"] = t.label;
  j["free"] = t.free;
  j["dest"] = t.dest;
  j["ok"] = t.ok;
  j["reason"] = or_null(t.reason);
  return j;
}

json plan_json(const move::MovePlan& p) {
  json targets = json::array();
  for (const auto& t : p.targets) targets.push_back(target_json(t));
  json j = json::object();
  j["path"] = p.path;
  j["size"] = p.size;
  j["alloc"] = p.alloc;
  j["files"] = p.files;
  j["etaSecs"] = p.eta_secs;
  j["blocked"] = or_null(p.blocked);
  j["targets"] = std::move(targets);
  return j;
}

json result_json(const move::MoveResult& r) {
  json drives = json::array();
  for (const auto& d : r.drives) drives.push_back(json::array({d.root, d.before, d.after}));
  json j = json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["from"] = r.from;
  j["to"] = r.to;
  j["bytes"] = r.bytes;
  j["drives"] = std::move(drives);
  j["copyMs"] = r.copy_ms;
  j["verifyMs"] = r.verify_ms;
  json touched = json::array();
  for (const auto& t : r.touched) touched.push_back({{"path", t.path}, {"id", or_null(t.id)}});
  j["touched"] = std::move(touched);
  return j;
}

std::expected<move::PlanNode, std::string> plan_node(const Args& a, const char* label,
                                                     std::shared_ptr<ScanState>& state) {
  auto cur = index_of_call(a);
  if (!cur) return std::unexpected(cur.error());
  state = cur->state;
  IndexGuard g = lock_index(*state, label);
  NodeId id = a.id("id");
  if (auto c = check_node_id(g.tree(), id); !c) return std::unexpected(c.error());
  const Node& n = g.tree().node(id);
  move::PlanNode node;
  node.path = node_path_bytes(g.tree(), id);
  node.name = std::string(g.tree().name_bytes(id));
  node.size = n.size;
  node.alloc = n.alloc;
  node.files = n.files;
  node.folder = n.is_dir();
  node.reparse = n.is_reparse();
  release_index_lock(g);
  return node;
}

Reply move_plan(const Args& a, Ctx& c) {
  std::shared_ptr<ScanState> st;
  auto node = plan_node(a, "move_plan", st);
  if (!node) return fail(node.error());
  return ok(
      plan_json(move::move_plan_of(*node, c.state.options.move_base, move::system_plan_env())));
}

Reply move_start(const Args& a, Ctx& c) {
  std::shared_ptr<ScanState> st;
  auto node = plan_node(a, "move_start", st);
  if (!node) return fail(node.error());
  // Only a drive the plan offers: page text never picks an arbitrary destination.
  auto plan = move::move_plan_of(*node, c.state.options.move_base, move::system_plan_env());
  const std::string& drive = a.text("drive");
  const move::MoveTarget* target = nullptr;
  for (const auto& t : plan.targets)
    if (t.drive == drive) target = &t;
  if (!target) return fail(translate("mv.e.notTarget", {{"drive", echo_text(drive)}}));
  if (auto r = move::start_move(c.state.move, node->path, target->dest_bytes, st); !r)
    return fail(r.error());
  return ok_null();
}

Reply move_status(const Args&, Ctx& c) {
  auto job = c.state.move.current();
  // Before the result: a run seen ended is then seen with it.
  const bool running = job->running.load();
  auto result = job->result();
  const auto& p = job->progress;
  json j = json::object();
  j["running"] = running;
  j["back"] = job->back;
  j["stage"] = p.stage.load();
  j["doneBytes"] = p.done_bytes.load();
  j["totalBytes"] = p.total_bytes.load();
  j["doneFiles"] = p.done_files.load();
  j["totalFiles"] = p.total_files.load();
  j["result"] = result ? result_json(*result) : json(nullptr);
  return ok(std::move(j));
}

Reply move_cancel(const Args&, Ctx& c) {
  c.state.move.cancel();
  return ok_null();
}

// The exact path of the item `id` names.
std::expected<std::string, std::string> item_path(const Args& a, ScanState& state,
                                                  const char* label) {
  IndexGuard g = lock_index(state, label);
  NodeId id = a.id("id");
  if (auto ck = check_node_id(g.tree(), id); !ck) return std::unexpected(ck.error());
  std::string path = node_path_bytes(g.tree(), id);
  release_index_lock(g);
  return path;
}

Reply move_back_start(const Args& a, Ctx& c) {
  auto cur = index_of_call(a);
  if (!cur) return fail(cur.error());
  auto link = item_path(a, *cur->state, "move_back");
  if (!link) return fail(link.error());
  if (auto r = move::start_move_back(c.state.move, *link, cur->state, std::nullopt); !r)
    return fail(r.error());
  return ok_null();
}

Reply history_move_back(const Args& a, Ctx& c) {
  auto entries = history::load_history(history::history_path());
  uint64_t want = a.u("id");
  const history::HistoryEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.id == want) entry = &e;
  if (!entry) return fail(translate("hist.notFound"));
  if (entry->kind != "move" || entry->undone) return fail(translate("hist.cantBack"));
  if (entry->items.empty()) return fail(translate("hist.incomplete"));
  std::string link = entry->items.front().path;
  auto cur = current_index(c.state);
  // A record of an earlier version may hold only the display form of a name that is not UTF-8:
  // it stands for a link only when exactly one item of the index shows that path.
  if (entry->items.front().display_only) {
    if (!cur) return fail(cur.error());
    IndexGuard g = lock_index(*cur->state, "history_move_back");
    auto exact = move::display_matches(g.tree(), link);
    release_index_lock(g);
    if (exact.size() > 1) return fail(translate("mv.e.namesAlike"));
    if (exact.empty()) return fail(translate("hist.notLink"));
    link = exact.front();
  }
  if (!os::is_link(link)) return fail(translate("hist.notLink"));
  if (!cur) return fail(cur.error());
  if (auto r = move::start_move_back(c.state.move, link, cur->state, want); !r)
    return fail(r.error());
  return ok_null();
}

// What the move back of an item would do: its link, where the folder now is, and its size as
// the record of its move gives it (null when there is none).
Reply move_back_plan(const Args& a, Ctx& c) {
  auto cur = index_of_call(a);
  if (!cur) return fail(cur.error());
  auto link = item_path(a, *cur->state, "move_back_plan");
  if (!link) return fail(link.error());
  auto far = move::junction_target(*link);
  auto entries = history::load_history(history::history_path());
  auto i = move::find_move_entry(entries, *link, std::nullopt, far);
  json j = json::object();
  j["link"] = lossy_utf8(*link);
  j["far"] = far ? json(lossy_utf8(*far)) : json(nullptr);
  j["bytes"] = i ? json(entries[*i].bytes) : json(nullptr);
  return ok(std::move(j));
}

}  // namespace

void start_move_recovery(AppState& app) {
  // The recovery may read whole folders back; the window does not wait for it.
  std::thread([&app] { move::recover_into(app.move); }).detach();
}

void register_move_commands() {
  register_handler("move_plan", move_plan, RunOn::Blocking);
  register_handler("move_start", move_start, RunOn::Blocking);
  register_handler("move_status", move_status);
  register_handler("move_cancel", move_cancel);
  register_handler("move_back_start", move_back_start);
  register_handler("history_move_back", history_move_back, RunOn::Blocking);
  register_handler("move_back_plan", move_back_plan, RunOn::Blocking);
}

}  // namespace kv
