#include "core/move/move_job.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/move/move_back.h"
#include "core/move/volumes.h"
#include "core/os/volumes.h"
#include "core/remove/history.h"
#include "core/scan/scan_state.h"
#include "core/scan/walk.h"

namespace kv::move {
namespace {

std::string shown(const std::string& p) { return lossy_utf8(p); }

DriveFree measure(const std::string& path) {
  DriveFree d;
  d.root = drive_root_text(path);
  d.before = free_space_of(d.root).value_or(0);
  return d;
}

void measure_after(std::vector<DriveFree>& drives) {
  for (auto& d : drives) d.after = free_space_of(d.root).value_or(0);
}

std::string move_note(const std::vector<std::string>& leftovers) {
  if (leftovers.empty()) return translate("mv.doneNote");
  return translate("mv.leftovers", {{"count", std::to_string(leftovers.size())}});
}

void record_move(const std::string& from, const std::string& to, uint64_t bytes,
                 const std::string& note) {
  remove::append_history(remove::new_history_entry("move", {{from, bytes, true}}, bytes, to, note,
                                                   remove::now_unix_seconds()));
}

void record_move_back(const std::string& link, const std::string& far, uint64_t bytes,
                      std::optional<uint64_t> entry) {
  std::string note = translate("mv.backDone");
  (void)remove::update_history(remove::history_path(), [&](auto& entries) {
    if (auto i = find_move_entry(entries, link, entry, std::nullopt)) {
      entries[*i].undone = remove::now_unix_seconds();
      entries[*i].note = note;
    }
  });
  remove::append_history(remove::new_history_entry("move-back", {{link, bytes, true}}, bytes, far,
                                                   note, remove::now_unix_seconds()));
}

bool real_folder(const std::string& p) {
  auto st = os::entry_stamp(p);
  return st && (st->mode & 0170000) == 0040000;
}

MoveResult recover_move(const MoveJournal& j) {
  MoveResult r;
  r.from = shown(j.source);
  r.to = shown(j.dest);
  if (j.step == "checked" && os::is_link(j.source) && junction_target(j.source) == j.dest &&
      real_folder(j.dest)) {
    auto leftovers =
        os::exists(j.aside, false) ? remove_matching(j.aside, j.dest) : std::vector<std::string>{};
    clear_journal();
    record_move(shown(j.source), shown(j.dest), j.bytes, move_note(leftovers));
    r.ok = true;
    r.bytes = j.bytes;
    r.message = translate("mv.r.moved", {{"path", r.from}, {"to", r.to}});
    return r;
  }
  // Whether the copy at the destination is this run's: the rename onto it had happened.
  bool copy_at_dest = (j.step == "linked" || j.step == "checked" ||
                       (j.step == "placed" && !os::exists(j.temp, false))) &&
                      real_folder(j.dest);
  if (os::is_link(j.source)) (void)os::remove_link(j.source);
  if (!os::exists(j.source, false) && os::exists(j.aside, false))
    (void)os::rename_noreplace(j.aside, j.source);
  if (real_folder(j.source) && !os::exists(j.aside, false)) {
    if (copy_at_dest) (void)remove_tree_reporting(j.dest);
    if (os::exists(j.temp, false)) (void)remove_tree_reporting(j.temp);
    clear_journal();
    r.ok = true;
    r.message = translate("mv.r.undone", {{"path", r.from}});
    return r;
  }
  // Nothing more can be done safely: the journal stays for the next start.
  std::string where = os::exists(j.aside, false) ? j.aside : copy_at_dest ? j.dest : j.temp;
  r.message = translate("mv.r.stuck", {{"path", r.from}, {"where", shown(where)}});
  return r;
}

MoveResult recover_back(const MoveJournal& j) {
  MoveResult r;
  r.from = shown(j.dest);
  r.to = shown(j.source);
  const std::string& link = j.source;
  if (j.step == "unlinked" && !os::exists(link, false) && real_folder(j.temp))
    (void)os::rename_noreplace(j.temp, link);
  if ((j.step == "unlinked" || j.step == "placed") && real_folder(link) &&
      !os::exists(j.temp, false)) {
    if (os::exists(j.dest, false)) (void)remove_matching(j.dest, link);
    clear_journal();
    record_move_back(shown(link), shown(j.dest), j.bytes, j.entry);
    r.ok = true;
    r.bytes = j.bytes;
    r.message = translate("mv.r.back", {{"path", r.to}});
    return r;
  }
  if (os::is_link(link) || (!os::exists(link, false) && real_folder(j.dest) &&
                            make_junction(link, j.dest).has_value())) {
    if (os::exists(j.temp, false)) (void)remove_tree_reporting(j.temp);
    clear_journal();
    r.ok = true;
    r.message = translate("mv.r.backUndone", {{"path", r.to}, {"to", r.from}});
    return r;
  }
  std::string where = real_folder(j.temp) ? j.temp : j.dest;
  r.message = translate("mv.r.stuck", {{"path", r.to}, {"where", shown(where)}});
  return r;
}

template <class Fn>
std::expected<void, std::string> start_worker(MoveSlot& slot, bool back, Fn body) {
  auto job = std::make_shared<MoveJob>();
  job->back = back;
  job->running.store(true);
  if (!slot.try_start(job)) return std::unexpected(translate("mv.busy"));
  try {
    std::thread([job, body = std::move(body)]() mutable { body(*job); }).detach();
  } catch (const std::system_error& e) {
    MoveResult r;
    r.message = e.what();
    job->finish(std::move(r));
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

void MoveJob::finish(MoveResult r) {
  {
    std::lock_guard g(m_);
    result_ = std::move(r);
  }
  running.store(false);
}

std::optional<MoveResult> MoveJob::result() const {
  std::lock_guard g(m_);
  return result_;
}

std::shared_ptr<MoveJob> MoveSlot::current() const {
  std::lock_guard g(m_);
  return job_;
}

bool MoveSlot::try_start(std::shared_ptr<MoveJob> job) {
  std::lock_guard g(m_);
  if (job_->running.load()) return false;
  job_ = std::move(job);
  return true;
}

void MoveSlot::cancel() {
  std::lock_guard g(m_);
  job_->progress.cancel.store(true);
}

std::string drive_root_text(const std::string& path) {
  auto at = nearest_existing(path);
  std::string letter = os::drive_root_of(at ? *at : path);
  if (letter.empty()) return "/";
  return letter == "/" ? letter : letter + "/";
}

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
    job.finish(std::move(r));
    return;
  }
  if (index) {
    std::lock_guard g(index->mutex);
    if (auto id = find_by_path(index->tree, out->from)) detach_children_as_link(index->tree, *id);
  }
  std::string note = move_note(out->leftovers);
  record_move(out->from, out->to, out->bytes, note);
  double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  char buf[160];
  std::snprintf(
      buf, sizeof buf, " (%llu files, %.1f MB) in %.0f ms (copy %.0f ms, content check %.0f ms)",
      static_cast<unsigned long long>(out->files), static_cast<double>(out->bytes) / 1048576.0,
      total_ms, out->copy_ms, out->verify_ms);
  log_line("move", out->from + " -> " + out->to + buf);
  measure_after(drives);
  r.ok = true;
  r.message = note;
  r.from = out->from;
  r.to = out->to;
  r.bytes = out->bytes;
  r.drives = std::move(drives);
  r.copy_ms = out->copy_ms;
  r.verify_ms = out->verify_ms;
  job.finish(std::move(r));
}

void move_back_thread_main(const std::string& link, MoveJob& job,
                           const std::shared_ptr<ScanState>& index, std::optional<uint64_t> entry) {
  std::string far = junction_target(link).value_or("");
  std::vector<DriveFree> drives{measure(link.substr(0, link.find_last_of('/') + 1)),
                                measure(far.empty() ? "/" : far)};
  auto out = move_back(link, job.progress, entry);
  MoveResult r;
  r.from = shown(far);
  r.to = shown(link);
  if (!out) {
    log_line("move", r.to + " move back failed: " + out.error());
    r.message = out.error();
    job.finish(std::move(r));
    return;
  }
  if (index) {
    if (auto fresh = new_scan_state(link)) {
      walk_tree(*fresh, WalkOptions{});
      Tree tree;
      {
        std::lock_guard g((*fresh)->mutex);
        tree = std::move((*fresh)->tree);
      }
      std::lock_guard g(index->mutex);
      if (auto id = find_by_path(index->tree, out->to)) {
        index->tree.node(*id).flags &= static_cast<uint16_t>(~kFlagReparse);
        graft_subtree(index->tree, *id, std::move(tree));
      }
    }
  }
  record_move_back(out->to, out->from, out->bytes, entry);
  measure_after(drives);
  r.ok = true;
  r.message = translate("mv.backDone");
  r.bytes = out->bytes;
  r.drives = std::move(drives);
  r.copy_ms = out->copy_ms;
  r.verify_ms = out->verify_ms;
  job.finish(std::move(r));
}

std::expected<void, std::string> start_move(MoveSlot& slot, const std::string& source,
                                            const std::string& dest,
                                            std::shared_ptr<ScanState> index) {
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

std::optional<MoveResult> recover_interrupted_move() {
  auto j = load_journal();
  if (!j) return std::nullopt;
  MoveResult r = j->op == "move" ? recover_move(*j) : recover_back(*j);
  log_line("move", "interrupted run: " + r.message);
  return r;
}

void recover_into(MoveSlot& slot) {
  auto j = load_journal();
  if (!j) return;
  auto job = std::make_shared<MoveJob>();
  job->back = j->op == "back";
  job->running.store(true);
  if (!slot.try_start(job)) return;
  auto r = recover_interrupted_move();
  job->progress.set_stage(MoveStage::Done);
  job->finish(r ? std::move(*r) : MoveResult{});
}

}  // namespace kv::move
