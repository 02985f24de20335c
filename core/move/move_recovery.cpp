#include "core/move/move_recovery.h"

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/file_stamp.h"
#include "core/os/links.h"

namespace kv::move {
namespace {

bool real_folder(const std::string& p) {
  auto st = os::entry_stamp(p);
  return st && (st->mode & 0170000) == 0040000;
}

bool ours(const std::string& link, const std::string& target) {
  return os::is_link(link) && junction_target(link) == target;
}

// Frees the old place for the folder or its link: the run's own link goes, and so does an empty
// folder, which holds nothing to lose. Anything else stays, and the place is not free.
bool free_place(const std::string& place, const std::string& target) {
  if (!os::exists(place, false)) return true;
  if (ours(place, target)) return os::remove_link(place).has_value();
  return real_folder(place) && os::remove_empty_dir(place).has_value();
}

// Nothing more is done: the record stays for a start at which it can be done.
MoveResult stuck(MoveResult r, const std::string& path, const std::string& where,
                 const char* key = "mv.r.stuck") {
  r.ok = false;
  r.message = translate(key, {{"path", lossy_utf8(path)}, {"where", lossy_utf8(where)}});
  return r;
}

MoveResult back_stuck(MoveResult r, const std::string& link, const std::string& where) {
  return stuck(std::move(r), link, where, "mv.r.backStuck");
}

}  // namespace

MoveResult recover_move(MoveJournal j) {
  const std::string &source = j.source, &dest = j.dest, &temp = j.temp, &aside = j.aside;
  MoveResult r;
  r.from = lossy_utf8(source);
  r.to = lossy_utf8(dest);
  r.touched = touched_folders(nullptr, source, dest);
  // A link that was made and works is what the check would have seen: the run goes on from it.
  if (j.step == "checked" || (j.step == "linked" && link_works(source, dest))) {
    // The checked copy is the complete one, and the set-aside folder may be partly deleted: the
    // run is finished or nothing is done.
    if (!real_folder(dest)) return stuck(r, source, dest);
    if (!ours(source, dest) && !(free_place(source, dest) && make_junction(source, dest)))
      return stuck(r, source, dest);
    if (!link_works(source, dest)) return stuck(r, source, dest);
    if (j.step != "checked") (void)record_step(j, "checked");
    auto leftovers = !aside.empty() && os::exists(aside, false) ? remove_matching(aside, dest)
                                                                : std::vector<std::string>{};
    finish_journal();
    record_move(source, dest, j.bytes, move_note(leftovers));
    r.ok = true;
    r.bytes = j.bytes;
    r.message = leftovers.empty()
                    ? translate("mv.r.moved", {{"path", r.from}, {"to", r.to}})
                    : translate("mv.r.movedLeft", {{"path", r.from},
                                                   {"to", r.to},
                                                   {"count", std::to_string(leftovers.size())},
                                                   {"where", lossy_utf8(aside)}});
    return r;
  }
  if (j.step != "copy" && j.step != "aside" && j.step != "placed" && j.step != "linked")
    return stuck(r, source, !aside.empty() && real_folder(aside) ? aside : source);
  // Before the check the original was never deleted from: it returns to its name, and only then
  // does what the run made on the far side go.
  if (!aside.empty() && real_folder(aside) &&
      !(free_place(source, dest) &&
        os::rename_no_replace(aside, source, os::WithoutNoReplace::Refuse)))
    return stuck(r, source, aside);
  if (!real_folder(source) || (!aside.empty() && os::exists(aside, false)))
    return stuck(r, source, real_folder(temp) ? temp : dest);
  // The base folder of the copy was made before the run's first record: when it is gone, the
  // far drive is not there, and what the run made on it stays until the user removes it.
  const bool far_gone = !os::exists(parent_folder(temp), false);
  const bool copy_at_dest =
      (j.step == "placed" || j.step == "linked") && !os::exists(temp, false) && real_folder(dest);
  // Something may have been written through the link: what differs from the original stays.
  auto kept = copy_at_dest ? remove_matching(dest, source) : std::vector<std::string>{};
  if (os::exists(temp, false)) (void)remove_tree_reporting(temp);
  finish_journal();
  r.ok = true;
  if (far_gone)
    r.message =
        translate("mv.r.undoneFar", {{"path", r.from}, {"where", lossy_utf8(parent_folder(temp))}});
  else if (!kept.empty())
    r.message =
        translate("mv.r.undoneLeft",
                  {{"path", r.from}, {"count", std::to_string(kept.size())}, {"where", r.to}});
  else
    r.message = translate("mv.r.undone", {{"path", r.from}});
  return r;
}

MoveResult recover_back(MoveJournal j) {
  const std::string &link = j.source, &far = j.dest, &temp = j.temp;
  MoveResult r;
  r.from = lossy_utf8(far);
  r.to = lossy_utf8(link);
  r.touched = touched_folders(nullptr, link, far);
  // "unlinked" is the name earlier versions gave the record of the check.
  if (j.step == "checked" || j.step == "unlinked" || j.step == "placed") {
    if (real_folder(temp)) {
      // The checked copy goes into place only while the far copy, the other complete one, can
      // be reached; otherwise both stay as they are.
      if (!real_folder(far) || !free_place(link, far)) return back_stuck(r, link, temp);
      if (!os::rename_no_replace(temp, link, os::WithoutNoReplace::Refuse)) {
        if (!os::exists(link, false)) (void)make_junction(link, far);
        return back_stuck(r, link, temp);
      }
      (void)os::flush_path(parent_folder(link));
    } else if (j.step == "checked" || !real_folder(link)) {
      return back_stuck(r, link, far);
    }
    // The folder is in its old place; the far copy goes once it can be reached.
    if (!real_folder(far)) return back_stuck(r, link, link);
    (void)remove_matching(far, link);
    finish_journal();
    record_move_back(link, far, j.bytes, j.entry);
    r.ok = true;
    r.bytes = j.bytes;
    r.message = translate("mv.r.back", {{"path", r.to}});
    return r;
  }
  if (j.step != "copy") return back_stuck(r, link, far);
  // Before the check the far copy is whole: the partial copy goes and the link stays or returns.
  if (os::exists(temp, false)) (void)remove_tree_reporting(temp);
  if (!ours(link, far) && !(free_place(link, far) && make_junction(link, far)))
    return back_stuck(r, link, far);
  finish_journal();
  r.ok = true;
  r.message = translate("mv.r.backUndone", {{"path", r.to}, {"to", r.from}});
  return r;
}

std::optional<MoveResult> recover_interrupted_move() {
  auto j = load_journal();
  if (j && !*j) return std::nullopt;
  MoveResult r;
  if (!j)
    r.message =
        translate("mv.e.journalBad", {{"path", lossy_utf8(journal_path())}, {"e", j.error()}});
  else
    r = (*j)->op == "move" ? recover_move(std::move(**j)) : recover_back(std::move(**j));
  log_line("move", "interrupted run: " + r.message);
  return r;
}

}  // namespace kv::move
