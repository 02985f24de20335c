/*
 * Runs items through the delete engines, turning events into progress reports and engine results
 * into outcomes. Permanent deletion goes item by item, with the job announcing the start of an
 * item; recycling hands the whole list to one engine call, which reports through the same sink.
 * Both feed one DeleteProgressTracker, which calls the progress sink while holding its mutex, so
 * that sink must not call back into the tracker. Both are also given delete_stop_flag to watch.
 */
#include "core/remove/delete_job.h"

#include <algorithm>

#include "core/frame/i18n.h"
#include "core/remove/reasons.h"

namespace kv::remove {

DeleteProgressTracker::DeleteProgressTracker(RunTotals totals, ProgressSink sink, JobClock clock)
    : totals_(totals), sink_(std::move(sink)), clock_(std::move(clock)) {
  s_.total_bytes = totals.bytes;
  s_.total = totals.items;
  s_.total_files = totals.files;
  s_.permanent = totals.permanent;
}

// Called with mutex_ held. A forced report also restarts the wait: after a report at 0 ms, an
// unforced one at 100 ms is dropped and one at 150 ms goes out.
void DeleteProgressTracker::emit(bool force) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  if (!force && last_emit_ &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_emit_).count() < 150)
    return;
  last_emit_ = now;
  if (!sink_) return;
  DeleteProgress p = s_;
  // Only the copy is capped, so the page does not see more than the planned total even if the
  // engines report more.
  p.done_bytes = std::min(s_.done_bytes, totals_.bytes);
  p.done_files = std::min(s_.done_files, totals_.files);
  sink_(p);
}

void DeleteProgressTracker::update(const DeleteEvent& event) {
  std::lock_guard g(mutex_);
  if (auto* st = std::get_if<ItemStart>(&event)) {
    s_.index = s_.done + 1;
    s_.current = st->path;
    s_.current_bytes = st->bytes;
    s_.current_files = st->files;
    s_.current_count = st->count;
    s_.current_files_done = 0;
    s_.phase = "working";
    // Permanent items count when they start, so the first one shows index 1 and done 1 while it is
    // worked on; finish() sets the final figure.
    if (totals_.permanent) ++s_.done;
    emit(true);
  } else if (auto* pr = std::get_if<Progress>(&event)) {
    s_.done_bytes += pr->bytes;
    s_.done_files += pr->files;
    s_.current_files_done += pr->files;
    // Adds the count of the latest ItemStart, so recycling needs one Progress per start: a batch
    // of 3 takes done from 0 to 3, and the next index is 4.
    if (!totals_.permanent) s_.done += s_.current_count;
    emit(false);
  } else if (auto* ph = std::get_if<Phase>(&event)) {
    const std::string before = s_.phase;
    switch (ph->kind) {
      case Phase::Kind::Listing:
        s_.phase = "listing";
        s_.phase_n = ph->n;
        s_.phase_total = 0;
        break;
      case Phase::Kind::Probing:
        s_.phase = "probing";
        s_.phase_n = ph->n;
        s_.phase_total = ph->total;
        break;
      case Phase::Kind::Working:
        s_.phase = "working";
        s_.phase_n = 0;
        s_.phase_total = 0;
        break;
    }
    // A change of phase is reported at once, while new numbers within the same phase wait for the
    // time limit.
    emit(s_.phase != before);
  }
}

void DeleteProgressTracker::finish(uint64_t done) {
  std::lock_guard g(mutex_);
  s_.done = done;
  emit(true);
}

DeleteEngines system_delete_engines() {
  DeleteEngines e;
  e.recycle = [](const std::vector<DeleteItem>& items, const std::atomic<bool>& stop,
                 uint64_t target_ms,
                 const DeleteSink& sink) { return recycle_items(items, stop, target_ms, sink); };
  e.permanent = [](const std::string& root, const std::string& path, const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& on_file,
                   const std::function<void(const Phase&)>& on_phase) {
    return delete_permanently(root, path, stop, on_file, on_phase);
  };
  e.gone = [](const std::string& root, const std::string& path) { return path_gone(root, path); };
  return e;
}

ItemOutcome permanent_item_outcome(const PermanentOutcome& p, bool gone) {
  // Having no files left is not enough, as the path itself must be gone too. With 3 files deleted,
  // none left and the folder still there, the outcome is Partial.
  if (p.files_left == 0 && gone) return outcome::Ok{p.bytes_deleted, p.bytes_freed};
  // A stop before the first file was deleted is no failure, so the item is given back as not
  // handled.
  if (p.files_deleted == 0 && p.stopped) return outcome::Stopped{};
  // A stop outranks the first entry left behind as the reason, and an unknown cause comes last.
  auto reason = [&](bool with_stop) {
    if (with_stop && p.stopped) return translate("del.why.stopped");
    if (p.first_left) return delete_failure_reason(*p.first_left, p.first_left_error);
    return translate("del.why.unknown");
  };
  if (p.files_deleted > 0)
    return outcome::Partial{reason(true), p.files_left, p.bytes_left, p.bytes_deleted,
                            p.bytes_freed};
  return outcome::Failed{reason(false)};
}

std::vector<ItemOutcome> delete_job(const std::vector<DeleteItem>& items, const RunTotals& totals,
                                    const ProgressSink& sink, const DeleteEngines& engines,
                                    const JobClock& clock) {
  DeleteProgressTracker tracker(totals, sink, clock);
  // Refers to the local tracker, so an engine must not keep it beyond the call.
  const DeleteSink update = [&](const DeleteEvent& e) { tracker.update(e); };
  std::vector<ItemOutcome> out;
  if (totals.permanent) {
    for (const auto& it : items) {
      // Items after a stop still get an outcome, which keeps the list in step with `items`.
      if (delete_stop_flag.load(std::memory_order_relaxed)) {
        out.emplace_back(std::in_place_type<outcome::Stopped>);
        continue;
      }
      update(ItemStart{it.size, it.files, 1, it.path});
      PermanentOutcome p = engines.permanent(
          it.root, it.path, delete_stop_flag,
          [&](uint64_t bytes) {
            update(Progress{bytes, 1});
          },
          [&](const Phase& ph) { update(ph); });
      out.push_back(permanent_item_outcome(p, engines.gone(it.root, it.path)));
    }
  } else {
    out = engines.recycle(items, delete_stop_flag, 700, update);
  }
  // Failed and partial items count as done, since they were dealt with. This figure replaces the
  // running one, which can differ after a stop.
  uint64_t done = 0;
  for (const auto& o : out)
    if (!std::holds_alternative<outcome::Stopped>(o)) ++done;
  tracker.finish(done);
  return out;
}

}  // namespace kv::remove
