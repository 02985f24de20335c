/*
 * Runs a move or a move back on a detached worker thread and turns the engine's outcome into the
 * MoveResult that waits in the slot. start_move and start_move_back go through start_worker, which
 * claims the slot before it makes the thread; the thread then runs one of the two thread mains.
 * Each main measures free space, calls the engine, and on success brings the shared index and the
 * history up to date before it finishes the job, so the result comes last. The index tree is only
 * touched under its mutex. recover_into fills the same slot at start-up, but on the calling
 * thread.
 */
#include "core/move/move_job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/history/history.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/move/move_back.h"
#include "core/move/move_recovery.h"
#include "core/move/volumes.h"
#include "core/os/volumes.h"
#include "core/scan/scan_state.h"
#include "core/scan/walk.h"

namespace kv::move {
namespace {

std::string shown(const std::string& p) { return lossy_utf8(p); }

// The path need not exist yet: drive_root_text looks from its nearest existing ancestor. A free
// space that cannot be found is shown as 0.
DriveFree measure(const std::string& path) {
  DriveFree d;
  d.root = drive_root_text(path);
  d.before = free_space_of(d.root).value_or(0);
  return d;
}

// Uses the roots found before the run, so both figures of a drive are about the same root.
void measure_after(std::vector<DriveFree>& drives) {
  for (auto& d : drives) d.after = free_space_of(d.root).value_or(0);
}

// `running` is set before the job enters the slot, so nobody can see it there as idle. The thread
// holds its own shared_ptr, which keeps the job alive however long the worker runs.
template <class Fn>
std::expected<void, std::string> start_worker(MoveSlot& slot, bool back, Fn body) {
  auto job = std::make_shared<MoveJob>();
  job->back = back;
  job->running.store(true);
  if (!slot.try_start(job)) return std::unexpected(translate("mv.busy"));
  try {
    std::thread([job, body = std::move(body)]() mutable { body(*job); }).detach();
  } catch (const std::system_error& e) {
    // The job already sits in the slot marked as running, and no worker will ever finish it.
    // Finishing it here with the error text keeps it from blocking the slot.
    MoveResult r;
    r.message = e.what();
    job->finish(std::move(r));
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

// The answer ends in exactly one added slash unless it is the root itself: a mount "/mnt/data"
// gives "/mnt/data/", while "/" or an unknown root gives "/".
std::string drive_root_text(const std::string& path) {
  auto at = nearest_existing(path);
  std::string letter = os::drive_root_of(at ? *at : path);
  if (letter.empty()) return "/";
  return letter == "/" ? letter : letter + "/";
}

std::string move_note(const std::vector<std::string>& leftovers) {
  if (leftovers.empty()) return translate("mv.doneNote");
  return translate("mv.leftovers", {{"count", std::to_string(leftovers.size())}});
}

// The lookup runs inside the history update, so check and insert work on the same entries. A
// failed save is only logged, because the folder has already moved by then.
void record_move(const std::string& source, const std::string& dest, uint64_t bytes,
                 const std::string& note) {
  auto saved = history::update_history(history::history_path(), [&](auto& entries) {
    if (find_move_entry(entries, source, std::nullopt, dest)) return;  // recorded already
    history::push_history_entry(entries, history::new_history_entry("move", {{source, bytes, true}},
                                                                    bytes, dest, note, unix_now()));
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
}

// Marks the move that is being undone, then adds a "move-back" entry of its own. Only when no such
// move is found does the front entry decide: a move back of the same link there means this run was
// recorded before.
void record_move_back(const std::string& link, const std::string& far, uint64_t bytes,
                      std::optional<uint64_t> entry) {
  std::string note = translate("mv.backDone");
  auto saved = history::update_history(history::history_path(), [&](auto& entries) {
    if (auto i = find_move_entry(entries, link, entry, far)) {
      entries[*i].undone = unix_now();
      entries[*i].note = note;
    } else if (!entries.empty() && entries[0].kind == "move-back" && !entries[0].items.empty() &&
               entries[0].items[0].path == link) {
      return;  // recorded already
    }
    history::push_history_entry(
        entries, history::new_history_entry("move-back", {{link, bytes, true}}, bytes, far, note,
                                            unix_now()));
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
}

// Siblings yield one folder: "/a/x" and "/a/y" both give "/a". An empty path, as from a link whose
// target could not be read, is skipped. The lookup uses the exact parent path, while the answer
// carries the display form.
std::vector<TouchedFolder> touched_folders(const std::shared_ptr<ScanState>& index,
                                           const std::string& a, const std::string& b) {
  std::vector<TouchedFolder> out;
  for (const std::string& p : {a, b}) {
    if (p.empty()) continue;
    const std::string parent = parent_folder(p);
    if (std::any_of(out.begin(), out.end(),
                    [&](const TouchedFolder& t) { return t.path == shown(parent); }))
      continue;
    out.push_back({shown(parent), std::nullopt});
    if (!index) continue;
    // Taken anew for each path and held just for the lookup; the thread mains have let go of the
    // index lock before they call this.
    std::lock_guard g(index->mutex);
    if (!index->tree.empty())
      out.back().id = PathLookup(index->tree, NameMatch::Exact).find(parent);
  }
  return out;
}

// Finishes the job exactly once on either path. A failed move still reports drives and touched
// folders, since it may have changed the disk before it stopped.
void move_thread_main(const std::string& source, const std::string& dest, MoveJob& job,
                      const std::shared_ptr<ScanState>& index) {
  std::vector<DriveFree> drives{measure(source), measure(dest)};
  auto t0 = std::chrono::steady_clock::now();
  auto out = move_folder(source, dest, job.progress);
  MoveResult r;
  r.from = shown(source);
  r.to = shown(dest);
  if (!out) {
    log_line("move", r.from + " failed: " + out.error());
    measure_after(drives);
    r.message = out.error();
    r.drives = std::move(drives);
    r.touched = touched_folders(index, source, dest);
    job.finish(std::move(r));
    return;
  }
  // The source is now a link, so its node must lose the children the index still shows under it. A
  // source outside the index changes nothing.
  if (index) {
    std::lock_guard g(index->mutex);
    if (!index->tree.empty())
      if (auto id = PathLookup(index->tree, NameMatch::Exact).find(source))
        detach_children_as_link(index->tree, *id);
  }
  std::string note = move_note(out->leftovers);
  record_move(source, dest, out->bytes, note);
  double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Only numbers and fixed text go through the bounded buffer; the paths are joined outside it, so
  // a long path cannot cut off the figures. Megabytes here are 1048576 bytes: 5242880 prints as
  // 5.0 MB.
  char buf[160];
  std::snprintf(
      buf, sizeof buf, " (%llu files, %.1f MB) in %.0f ms (copy %.0f ms, content check %.0f ms)",
      static_cast<unsigned long long>(out->files), static_cast<double>(out->bytes) / 1048576.0,
      total_ms, out->copy_ms, out->verify_ms);
  log_line("move", out->from + " -> " + out->to + buf);
  measure_after(drives);
  r.ok = true;
  r.message = note;
  r.bytes = out->bytes;
  r.drives = std::move(drives);
  r.copy_ms = out->copy_ms;
  r.verify_ms = out->verify_ms;
  r.touched = touched_folders(index, source, dest);
  job.finish(std::move(r));
}

void move_back_thread_main(const std::string& link, MoveJob& job,
                           const std::shared_ptr<ScanState>& index, std::optional<uint64_t> entry) {
  // Read before the move back, which replaces the link; afterwards there would be no target left
  // to read.
  std::string far = junction_target(link).value_or("");
  // The link's parent is measured rather than the link, which leads to the far volume.
  std::vector<DriveFree> drives{measure(parent_folder(link)), measure(far.empty() ? "/" : far)};
  auto out = move_back(link, job.progress, entry);
  MoveResult r;
  r.from = shown(far);
  r.to = shown(link);
  if (!out) {
    log_line("move", r.to + " move back failed: " + out.error());
    r.message = out.error();
    r.touched = touched_folders(index, link, far);
    job.finish(std::move(r));
    return;
  }
  if (index) {
    // The returned folder is scanned into a state of its own, so the index stays unlocked during
    // the walk. The tree is taken out under the fresh state's lock, and that lock is released
    // before the index is locked; the two are never held together.
    if (auto fresh = new_scan_state(link)) {
      walk_tree(*fresh, WalkOptions{});
      Tree tree;
      {
        std::lock_guard g((*fresh)->mutex);
        tree = std::move((*fresh)->tree);
      }
      std::lock_guard g(index->mutex);
      if (!index->tree.empty())
        if (auto id = PathLookup(index->tree, NameMatch::Exact).find(link)) {
          // The node was a link until now; without clearing the flag the grafted folder would
          // still be marked as one.
          index->tree.node(*id).flags &= static_cast<uint16_t>(~kFlagReparse);
          graft_subtree(index->tree, *id, std::move(tree));
        }
    }
  }
  record_move_back(link, far, out->bytes, entry);
  measure_after(drives);
  r.ok = true;
  r.message = translate("mv.backDone");
  r.bytes = out->bytes;
  r.drives = std::move(drives);
  r.copy_ms = out->copy_ms;
  r.verify_ms = out->verify_ms;
  r.touched = touched_folders(index, link, far);
  job.finish(std::move(r));
}

std::expected<void, std::string> start_move(MoveSlot& slot, const std::string& source,
                                            const std::string& dest,
                                            std::shared_ptr<ScanState> index) {
  // Everything is captured by value because the worker outlives this call; the shared_ptr also
  // keeps the index alive until the run ends.
  return start_worker(slot, false, [source, dest, index](MoveJob& job) {
    move_thread_main(source, dest, job, index);
  });
}

std::expected<void, std::string> start_move_back(MoveSlot& slot, const std::string& link,
                                                 std::shared_ptr<ScanState> index,
                                                 std::optional<uint64_t> entry) {
  return start_worker(slot, true, [link, index, entry](MoveJob& job) {
    move_back_thread_main(link, job, index, entry);
  });
}

void recover_into(MoveSlot& slot) {
  auto j = load_journal();
  // Only a readable "no record" ends here and leaves the slot untouched. A record that cannot be
  // read goes on to the recovery, so that its outcome reaches the slot too.
  if (j && !*j) return;
  auto job = std::make_shared<MoveJob>();
  job->back = j && (*j)->op == "back";
  job->running.store(true);
  if (!slot.try_start(job)) return;
  // Runs to its end on the calling thread. When it has nothing to report, the job still finishes,
  // with an empty result.
  auto r = recover_interrupted_move();
  job->progress.set_stage(MoveStage::Done);
  job->finish(r ? std::move(*r) : MoveResult{});
}

}  // namespace kv::move
