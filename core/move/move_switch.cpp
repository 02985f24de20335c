// The switch: the source set aside, the copy put in its place, the link made and checked, each
// step written to the journal before it is taken.
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/links.h"
#include "core/os/test_fault.h"

namespace kv::move {
namespace {

std::string shown(const std::string& path) { return lossy_utf8(path); }

}  // namespace

void reach_step(std::string_view step) {
  // The call's name is made only when a test set a fault.
  if (os::faults_set()) (void)os::injected_fault(("move:" + std::string(step)).c_str(), {});
}

std::expected<void, std::string> record_step(MoveJournal& j, const char* step) {
  j.step = step;
  reach_step(step);
  auto r = save_journal(j);
  reach_step(std::string(step) + "+saved");
  return r;
}

std::optional<std::string> pending_move_refusal() {
  auto old = load_journal();
  if (!old)
    return translate("mv.e.journalBad", {{"path", shown(journal_path())}, {"e", old.error()}});
  if (*old) return translate("mv.e.pending", {{"path", shown((*old)->source)}});
  return std::nullopt;
}

void finish_journal() {
  if (auto r = clear_journal(); !r)
    log_line("move", "the move record " + shown(journal_path()) + " stays: " + r.error());
}

std::expected<MoveOutcome, std::string> move_folder(const std::string& source,
                                                    const std::string& dest,
                                                    MoveProgress& progress) {
  if (auto pre = move_precheck(source, dest); !pre) return std::unexpected(pre.error());
  // The record of a run that could not be put right must not be overwritten by a new one.
  if (auto refusal = pending_move_refusal()) return std::unexpected(*refusal);
  auto listing = list_move_files(source);
  if (!listing) return std::unexpected(listing.error());
  progress.total_bytes.store(listing->bytes);
  progress.total_files.store(listing->files);

  MoveJournal j{"move", source, dest, "", "", "copy", listing->bytes, listing->files, {}};
  auto times = journaled_copy(j, *listing, path_with_suffix(dest, ".kvq-partial"), progress);
  if (!times) return std::unexpected(times.error());
  const std::string& temp = j.temp;
  auto give_up = [&](std::string msg) {
    (void)remove_tree_reporting(temp);
    finish_journal();
    return std::unexpected(std::move(msg));
  };

  progress.set_stage(MoveStage::Link);
  // A program with a file open under the source would go on writing into the set-aside
  // folder, which is then deleted.
  if (auto busy = find_busy_files(*listing, source); !busy.empty())
    return give_up(busy_files_message(busy));
  for (int tries = 0;; ++tries) {
    j.aside = staging_path(source, ".kvq-moving");
    if (auto r = record_step(j, "aside"); !r)
      return give_up(translate("mv.e.journal", {{"e", r.error()}}));
    auto moved = os::rename_no_replace(source, j.aside, os::WithoutNoReplace::Refuse);
    if (moved) break;
    if (moved.error().code != EEXIST || tries == 8)
      return give_up(translate("mv.e.busy", {{"e", error_text(moved.error())}}));
  }
  const std::string& moving = j.aside;
  if (auto r = record_step(j, "placed"); !r)
    return std::unexpected(undo_move(source, moving, dest, temp, false,
                                     translate("mv.e.journal", {{"e", r.error()}})));
  if (auto r = os::rename_no_replace(temp, dest, os::WithoutNoReplace::Refuse); !r)
    return std::unexpected(undo_move(source, moving, dest, temp, false,
                                     translate("mv.e.finish", {{"e", error_text(r.error())}})));
  if (auto r = record_step(j, "linked"); !r)
    return std::unexpected(
        undo_move(source, moving, dest, temp, true, translate("mv.e.journal", {{"e", r.error()}})));
  if (auto r = make_junction(source, dest); !r)
    return std::unexpected(undo_move(source, moving, dest, temp, true,
                                     translate("mv.e.link", {{"e", error_text(r.error())}})));
  if (!link_works(source, dest))
    return std::unexpected(
        undo_move(source, moving, dest, temp, true, translate("mv.e.linkEmpty")));
  (void)os::flush_path(parent_folder(source));
  (void)os::flush_path(parent_folder(dest));
  if (auto r = record_step(j, "checked"); !r)
    return std::unexpected(
        undo_move(source, moving, dest, temp, true, translate("mv.e.journal", {{"e", r.error()}})));

  progress.set_stage(MoveStage::Delete);
  reach_step("delete");
  MoveOutcome out;
  out.leftovers = remove_listed(moving, *listing);
  finish_journal();
  progress.set_stage(MoveStage::Done);
  out.from = shown(source);
  out.to = shown(dest);
  out.bytes = listing->bytes;
  out.files = listing->files;
  out.copy_ms = times->copy_ms;
  out.verify_ms = times->verify_ms;
  return out;
}

bool link_works(const std::string& link, const std::string& dest) {
  // Two folders that cannot be listed give equal counts: the link is good only when both list.
  if (!os::is_link(link) || junction_target(link) != dest) return false;
  int64_t through = count_entries(link), direct = count_entries(dest);
  return through >= 0 && direct >= 0 && through == direct;
}

}  // namespace kv::move
