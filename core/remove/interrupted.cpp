/*
 * Finds history records still marked as running whose process is gone, and completes them from the
 * state of the trash or the disk. The records are read first, the disk is then examined without
 * the history lock, and the outcome is merged into a freshly loaded history.
 * recover_interrupted_runs remembers the list for each path, while recover_interrupted_now does a
 * pass on every call.
 */
#include "core/remove/interrupted.h"

#include <map>
#include <mutex>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/fs.h"
#include "core/os/remove.h"
#include "core/remove/restore.h"

namespace kv::remove {
namespace {

// Paths are compared as map keys, so /a/b/ and /a/b must come out equal; a lone / stays.
std::string key_of(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Completes one record from what the disk shows; the summary for the page.
InterruptedRun complete(history::HistoryEntry& e, const RecoveryOps& ops, uint64_t now) {
  InterruptedRun run;
  run.id = e.id;
  run.kind = e.kind;
  run.items = e.items.size();
  const uint64_t first = e.started ? std::min(*e.started, e.at) : e.at;
  if (e.kind == "recycle") {
    std::vector<std::string> paths;
    for (const auto& it : e.items)
      if (!it.display_only) paths.push_back(it.path);
    std::map<std::string, std::vector<os::TrashEntry>> by_path;
    // The window opens 120 seconds before the run began and stops at 0, where the subtraction
    // would wrap: 1000 gives 880, 100 gives 0.
    const uint64_t from = first >= 120 ? first - 120 : 0;
    for (auto& t : ops.list(paths))
      if (deleted_within(t, from, now + 600)) by_path[key_of(t.original_path)].push_back(t);
    for (auto& it : e.items) {
      if (it.display_only) continue;
      auto found = by_path.find(key_of(it.path));
      if (found == by_path.end()) continue;
      for (const auto& t : found->second) {
        if (t.present)
          it.ok = true;
        else
          ops.drop_orphan(t);  // our record of a move the kill cut off
      }
    }
  } else {
    for (auto& it : e.items)
      if (!it.display_only && ops.gone(e.root, it.path)) it.ok = true;
  }
  // Summed afresh from all ok items, including those recorded as ok before the kill, so none
  // counts twice. Ok items of 10 and 5 beside a failed one of 7 give 2 done and 15 bytes.
  e.bytes = 0;
  for (const auto& it : e.items)
    if (it.ok) {
      ++run.done;
      e.bytes += it.size;
    }
  run.bytes = e.bytes;
  const TrArgs args{{"done", std::to_string(run.done)}, {"count", std::to_string(run.items)}};
  e.note = translate(e.kind == "recycle" ? "hist.interruptedBin" : "hist.interruptedDel", args);
  run.note = e.note;
  e.started = first;
  e.at = std::max(e.at, now);
  // Without this the next pass would take the record for an open run again.
  e.running.reset();
  e.interrupted = true;
  return run;
}

}  // namespace

RecoveryOps system_recovery_ops() {
  RecoveryOps ops;
  ops.list = [](const std::vector<std::string>& paths) { return trash_entries_of(paths, true); };
  ops.drop_orphan = [](const os::TrashEntry& e) {
    if (auto r = os::trash_drop_orphan(e); !r)
      log_line("history", "could not remove the trash record " + e.name + ": " + r.error().text);
  };
  ops.gone = [](const std::optional<std::string>& root, const std::string& path) {
    // The added slash keeps /mnt/ab from matching the root /mnt/a; the root / already ends in one.
    if (root && (*root == path || path.starts_with(*root == "/" ? "/" : *root + "/")))
      return os::item_gone(*root, path);
    auto info = os::path_info(path);
    // Only these two errors show that the path leads to nothing. After another one, such as denied
    // access, the item is not marked as gone.
    return !info && (info.error().code == ENOENT || info.error().code == ENOTDIR);
  };
  ops.alive = [](const std::string& token) { return os::run_owner_alive(token); };
  return ops;
}

std::vector<InterruptedRun> recover_interrupted_now(const std::string& path,
                                                    const RecoveryOps& ops) {
  std::vector<InterruptedRun> runs;
  // The disk is looked at outside the history lock: first the records, then what they left.
  std::vector<history::HistoryEntry> open;
  for (auto& e : history::load_history(path))
    if (e.running && !ops.alive(*e.running)) open.push_back(std::move(e));
  if (open.empty()) return runs;
  const uint64_t now = unix_now();
  for (auto& e : open) runs.push_back(complete(e, ops, now));
  auto saved = history::update_history(path, [&](std::vector<history::HistoryEntry>& entries) {
    // The file may have changed since it was read, so records are matched by id, and one that was
    // completed meanwhile no longer has running set and is left alone.
    for (auto& done : open)
      for (auto& e : entries)
        if (e.id == done.id && e.running) e = done;
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
  for (const auto& r : runs)
    log_line("history", "run #" + std::to_string(r.id) + " (" + r.kind + ") was interrupted: " +
                            std::to_string(r.done) + " of " + std::to_string(r.items) +
                            (r.kind == "recycle" ? " in the trash" : " gone"));
  return runs;
}

std::vector<InterruptedRun> recover_interrupted_runs(const std::string& path) {
  static std::mutex* m = new std::mutex;
  static auto* done = new std::map<std::string, std::vector<InterruptedRun>>;
  // Held through the whole recovery, so a second caller waits and then gets the first one's list.
  // An empty list is remembered too.
  std::lock_guard g(*m);
  auto it = done->find(path);
  if (it == done->end())
    it = done->emplace(path, recover_interrupted_now(path, system_recovery_ops())).first;
  return it->second;
}

}  // namespace kv::remove
