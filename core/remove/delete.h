// One delete run after the engines: the index brought in line with what happened on disk,
// partly deleted folders walked again and grafted, the run recorded in the activity history
// and logged, and the result for the page.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/index/tree.h"
#include "core/remove/bin.h"
#include "core/remove/delete_job.h"
#include "core/remove/protect.h"
#include "core/scan/scan_state.h"

namespace kv::remove {

struct SelectedItem {
  NodeId id = 0;
  std::string display;  // full path as text
  DeleteItem item;
};

struct FailedRow {
  NodeId id = 0;
  std::string path;
  std::string reason;
};
struct PartialRow {
  NodeId id = 0;
  std::string path;
  uint64_t bytes_done = 0, files_left = 0, bytes_left = 0;
  std::string reason;
};

struct DeleteResult {
  bool permanent = false;
  uint64_t done = 0;
  uint64_t bytes = 0;
  std::vector<FailedRow> failed;
  std::vector<NodeId> stopped;
  uint64_t stopped_bytes = 0;
  std::vector<PartialRow> partial;
  std::optional<uint64_t> free_before, free_after;
  uint64_t freed_estimate = 0;
  std::string drive;
  BinInfo bin;
};

// The top-level items of the request with what the engines need. The caller holds the index
// lock.
std::vector<SelectedItem> selected_items(const Tree& tree, const std::vector<NodeId>& ids);
// Drops the items in protected places (warn-only ones stay) into `failed`.
std::vector<SelectedItem> refuse_protected(std::vector<SelectedItem> items, const ProtectEnv& env,
                                           std::vector<FailedRow>& failed);

// What a run needs beyond its items; empty members take the real ones.
struct DeleteRunSeams {
  DeleteEngines engines;
  JobClock clock;
  std::string history_path;
  // Called once the stop flag is cleared, right before the job starts.
  std::function<void()> before_job;
};

// Steps after the protection test: records the run in the history before the first item (so a
// killed run still leaves its record), clears the stop flag, runs the job, updates the tree of
// `state` under its mutex (a completely deleted scan root loses its children, the node stays),
// rescans partly deleted folders, completes the history record and logs the run.
DeleteResult run_delete(ScanState& state, std::vector<SelectedItem> items,
                        std::vector<FailedRow> refused, bool permanent, const ProgressSink& sink,
                        const DeleteRunSeams& seams = {});

// The history record of a finished run, with its note.
history::HistoryEntry delete_history_entry(bool permanent, std::vector<history::HistoryItem> items,
                                           uint64_t bytes, uint64_t failed_count);
// The same, appended; a failed save is only logged.
void delete_history_note(bool permanent, std::vector<history::HistoryItem> items, uint64_t bytes,
                         uint64_t failed_count, const std::string& path = history::history_path());

}  // namespace kv::remove
