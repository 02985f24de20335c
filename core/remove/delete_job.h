// The blocking part of one delete run: one of the two engines over the run's items, their
// reports turned into the run's progress, and that progress sent to the page at once when an
// item starts, when the phase changes and at the end, otherwise at most every 150 ms.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/remove/engine.h"

namespace kv::remove {

// The payload of one "delete-progress" event.
struct DeleteProgress {
  uint64_t done_bytes = 0, total_bytes = 0, done = 0, index = 0, total = 0;
  uint64_t done_files = 0, total_files = 0;
  std::string current;
  uint64_t current_bytes = 0, current_files = 0, current_count = 0, current_files_done = 0;
  bool permanent = false;
  std::string phase;
  uint64_t phase_n = 0, phase_total = 0;
};
using ProgressSink = std::function<void(const DeleteProgress&)>;
using JobClock = std::function<std::chrono::steady_clock::time_point()>;

struct RunTotals {
  uint64_t bytes = 0;
  uint64_t items = 0;
  uint64_t files = 0;  // every item counts at least one
  bool permanent = false;
};

// The run's progress state behind its own mutex; `update` may be called from any thread.
class DeleteProgressTracker {
 public:
  DeleteProgressTracker(RunTotals totals, ProgressSink sink, JobClock clock = {});
  void update(const DeleteEvent& event);
  // The one final event: `done` items did not end Stopped.
  void finish(uint64_t done);

 private:
  void emit(bool force);  // the mutex held

  RunTotals totals_;
  ProgressSink sink_;
  JobClock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
  DeleteProgress s_;
};

// The engines, replaceable for tests.
struct DeleteEngines {
  std::function<std::vector<ItemOutcome>(const std::vector<DeleteItem>&,
                                         const std::atomic<bool>& stop, uint64_t target_ms,
                                         const DeleteSink& sink)>
      recycle;
  std::function<PermanentOutcome(const std::string& root, const std::string& path,
                                 const std::atomic<bool>& stop,
                                 const std::function<void(uint64_t)>& on_file_deleted,
                                 const std::function<void(const Phase&)>& on_phase)>
      permanent;
  std::function<bool(const std::string& root, const std::string& path)> gone;
};
DeleteEngines system_delete_engines();

// The outcome of one permanent deletion, from what the engine did and whether the item went.
ItemOutcome permanent_item_outcome(const PermanentOutcome& p, bool gone);

// One outcome per item, in item order; returns when every item was handled or stopped.
std::vector<ItemOutcome> delete_job(const std::vector<DeleteItem>& items, const RunTotals& totals,
                                    const ProgressSink& sink,
                                    const DeleteEngines& engines = system_delete_engines(),
                                    const JobClock& clock = {});

}  // namespace kv::remove
