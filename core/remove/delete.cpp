/*
 * Carries a delete from chosen node ids to a finished result. selected_items and refuse_protected
 * prepare the items; run_delete then opens a history record, runs the job, applies the outcomes to
 * the tree, rescans partly deleted folders and closes the record. Items and outcomes are paired by
 * index. The tree is shared and run_delete changes it under the state's mutex, while the disk work
 * runs without that lock. The stop flag is shared with the job and cleared before it starts.
 */
#include "core/remove/delete.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/os/volumes.h"
#include "core/remove/interrupted.h"
#include "core/remove/selection.h"
#include "core/scan/refresh.h"
#include "core/scan/walk.h"

namespace kv::remove {
namespace {

// The folder walked again as a refresh walks it, without exclusion rules, and grafted.
void rescan_partial(ScanState& state, NodeId id) {
  // What the walk needs is copied out under the lock, so that the slow walk below does not block
  // other users of the tree. An id out of range, or a target that is not entered, ends the work
  // and leaves the tree as it is.
  std::optional<RefreshTarget> target;
  {
    std::lock_guard g(state.mutex);
    if (id >= state.tree.node_count()) return;
    auto t = refresh_target(state.tree, id);
    if (!t || !t->entered) return;
    target = std::move(*t);
  }
  auto st = new_scan_state(target->path);
  if (!st) return;
  WalkOptions opt;
  opt.in_cache = target->in_cache;
  walk_tree(*st, opt);
  Tree fresh;
  {
    std::lock_guard g((*st)->mutex);
    // A walk marked `lost`, like one that yields an empty tree, is dropped, and the old subtree
    // stays in place.
    if ((*st)->lost.load()) return;
    // The new tree is taken out under its own state's mutex. That lock is released before the live
    // tree is locked, so the two are not held together here.
    std::swap(fresh, (*st)->tree);
  }
  if (fresh.empty()) return;
  std::lock_guard g(state.mutex);
  (void)graft_fresh(state.tree, id, std::move(fresh));
}

// Free bytes of the volume that holds the path, asked of its nearest existing folder.
std::optional<uint64_t> free_space_near(std::string path) {
  // The path itself may be gone after the delete, so its parents are tried in turn: "/a/b", then
  // "/a", then "/", where the loop ends.
  while (!path.empty()) {
    if (auto f = os::free_bytes(path)) return f;
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") break;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

std::vector<SelectedItem> selected_items(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<SelectedItem> out;
  const std::string root = tree.empty() ? std::string() : node_path_bytes(tree, 0);
  for (NodeId id : top_level_selection(tree, ids)) {
    const Node& n = tree.node(id);
    SelectedItem s;
    s.id = id;
    // This text serves the page and the protection test, while the engines work with the exact
    // bytes in `item.path`.
    s.display = full_path(tree, id);
    s.item.path = node_path_bytes(tree, id);
    s.item.size = n.size;
    s.item.files = n.files;
    // A reparse node is handed on as something other than a folder, even when the tree marks it as
    // one.
    s.item.is_dir = n.is_dir() && !n.is_reparse();
    s.item.root = root;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SelectedItem> refuse_protected(std::vector<SelectedItem> items, const ProtectEnv& env,
                                           std::vector<FailedRow>& failed) {
  std::vector<SelectedItem> kept;
  for (auto& s : items) {
    // The item is moved only when it is kept, so its id and text are still there for a failed row.
    auto p = protection_reason(s.display, protected_roots(env), env);
    if (p && !p->warn_only)
      failed.push_back({s.id, s.display, p->reason});
    else
      kept.push_back(std::move(s));
  }
  return kept;
}

history::HistoryEntry delete_history_entry(bool permanent, std::vector<history::HistoryItem> items,
                                           uint64_t bytes, uint64_t failed_count) {
  // Counted before `items` is moved into the entry. `failed_count` comes from the caller and can
  // include refused items that are not in the list: three items with one failure, plus one refused
  // item, give a count of 2 and 2 failed.
  const auto ok = static_cast<uint64_t>(std::count_if(
      items.begin(), items.end(), [](const history::HistoryItem& i) { return i.ok; }));
  std::string note = failed_count > 0
                         ? translate("merge.noteFailed", {{"count", std::to_string(ok)},
                                                          {"failed", std::to_string(failed_count)}})
                         : translate("merge.note", {{"count", std::to_string(items.size())}});
  return history::new_history_entry(permanent ? "delete" : "recycle", std::move(items), bytes, {},
                                    std::move(note), unix_now());
}

void delete_history_note(bool permanent, std::vector<history::HistoryItem> items, uint64_t bytes,
                         uint64_t failed_count, const std::string& path) {
  history::append_history(delete_history_entry(permanent, std::move(items), bytes, failed_count),
                          path);
}

DeleteResult run_delete(ScanState& state, std::vector<SelectedItem> items,
                        std::vector<FailedRow> refused, bool permanent, const ProgressSink& sink,
                        const DeleteRunSeams& seams) {
  DeleteResult r;
  r.permanent = permanent;
  // Refused items open the failed list, so they also count as failures in the history note and in
  // the log.
  r.failed = std::move(refused);
  RunTotals totals;
  totals.permanent = permanent;
  totals.items = items.size();
  std::vector<DeleteItem> job_items;
  for (const auto& s : items) {
    totals.bytes += s.item.size;
    // An item with a file count of 0 still counts as one, so two items with 0 and 5 files add up
    // to 6.
    totals.files += std::max<uint64_t>(s.item.files, 1);
    job_items.push_back(s.item);
  }
  const std::string hist_file =
      seams.history_path.empty() ? history::history_path() : seams.history_path;
  // An earlier run that was killed is told apart from this one before this one is recorded.
  (void)recover_interrupted_runs(hist_file);
  uint64_t record = 0;
  const uint64_t started = unix_now();
  if (!items.empty()) {
    std::vector<history::HistoryItem> planned;
    // Nothing is deleted yet, so the items start as not ok and the entry with 0 bytes; a run that
    // dies leaves a record that claims no success.
    for (const auto& s : items) planned.push_back({s.item.path, s.item.size, false});
    history::HistoryEntry pending =
        history::new_history_entry(permanent ? "delete" : "recycle", std::move(planned), 0, {},
                                   translate("hist.runningNote"), started);
    pending.root = items.front().item.root;
    pending.started = started;
    // Handed to finish_history_entry below, so that the same record is completed. A run without
    // items makes neither call.
    record = history::begin_history_entry(std::move(pending), hist_file);
  }
  const auto start = std::chrono::steady_clock::now();
  // Must come before before_job and the job: a stop requested after this line takes effect, while
  // one left over from an earlier run does not.
  delete_stop_flag.store(false);
  if (permanent && !items.empty()) r.free_before = free_space_near(items.front().item.path);
  // The recycle member decides for the whole set: when it is empty, the other engines given in the
  // seams are ignored too.
  const DeleteEngines engines = seams.engines.recycle ? seams.engines : system_delete_engines();
  if (seams.before_job) seams.before_job();
  auto outcomes = delete_job(job_items, totals, sink, engines, seams.clock);
  if (permanent && !items.empty()) r.free_after = free_space_near(items.front().item.path);
  // If the job returns fewer outcomes than items, the rest count as stopped, which lets the loop
  // below index both lists.
  while (outcomes.size() < items.size())
    outcomes.emplace_back(std::in_place_type<outcome::Stopped>);

  std::set<NodeId> not_ok;
  {
    std::lock_guard g(state.mutex);
    for (size_t i = 0; i < items.size(); ++i) {
      const SelectedItem& s = items[i];
      if (auto* ok = std::get_if<outcome::Ok>(&outcomes[i])) {
        r.freed_estimate += ok->freed;
        // The scan root itself stays in the index; what was below it goes, and it adds nothing
        // to the bytes, as no node left the index.
        if (s.id == 0)
          (void)remove_children(state.tree, 0);
        else
          r.bytes += remove_subtree(state.tree, s.id);
        ++r.done;
      } else if (std::holds_alternative<outcome::Stopped>(outcomes[i])) {
        r.stopped.push_back(s.id);
        r.stopped_bytes += s.item.size;
      } else if (auto* f = std::get_if<outcome::Failed>(&outcomes[i])) {
        r.failed.push_back({s.id, s.display, f->reason});
        not_ok.insert(s.id);
      } else if (auto* p = std::get_if<outcome::Partial>(&outcomes[i])) {
        // The node stays for now; rescan_partial brings it in line with the disk once the lock is
        // released.
        r.freed_estimate += p->freed;
        r.bytes += p->bytes_done;
        r.partial.push_back(
            {s.id, s.display, p->bytes_done, p->files_left, p->bytes_left, p->reason});
        not_ok.insert(s.id);
      }
    }
    // Every run moves the tree on, so that lists, maps and suggestions read it afresh.
    ++state.tree.generation;
  }
  // Must stay outside the locked block above, as rescan_partial takes the same mutex itself and
  // walks the disk between its two locks.
  for (const auto& p : r.partial) rescan_partial(state, p.id);

  if (!items.empty()) r.drive = drive_root_form(items.front().item.path);
  std::vector<history::HistoryItem> hist;
  // Stopped items get no history row. Of four items, one ok, one failed, one partial and one
  // stopped, three rows remain and one of them is ok.
  const std::set<NodeId> stopped(r.stopped.begin(), r.stopped.end());
  for (const auto& s : items)
    if (!stopped.count(s.id)) hist.push_back({s.item.path, s.item.size, !not_ok.count(s.id)});
  if (!items.empty()) {
    // Stays empty when the whole run was stopped before an item was handled; the pending record is
    // then finished without an entry to replace it.
    std::optional<history::HistoryEntry> done;
    if (!hist.empty()) {
      done = delete_history_entry(permanent, std::move(hist), r.bytes,
                                  r.failed.size() + r.partial.size());
      done->root = items.front().item.root;
      done->started = started;
    }
    history::finish_history_entry(record, std::move(done), hist_file);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  log_line("delete", std::string(permanent ? "permanently deleted" : "recycled") + " " +
                         std::to_string(r.done) + " items, " + std::to_string(r.bytes) +
                         " bytes, " + std::to_string(r.failed.size()) + " failed, " +
                         std::to_string(r.partial.size()) + " partial, " +
                         std::to_string(r.stopped.size()) + " stopped in " + std::to_string(ms) +
                         " ms");
  // Asked after the job, so that the figures are those the run left behind.
  if (!r.drive.empty()) r.bin = recycle_bin_info_of(r.drive);
  return r;
}

}  // namespace kv::remove
