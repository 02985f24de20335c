/*
 * Moves a folder to another drive and leaves a link at the old path, deleting the source only once
 * a compared copy is in place and reachable through that link. move_folder drives it: list, copy
 * under a staging name, compare, set the source aside, rename the copy into place, link, test,
 * delete. The journal is saved before each rename and before the link is made, and a failure
 * before the deletion either drops the copy or goes through undo_move. Deletion follows the
 * listing taken at the start, so files added or changed since then stay and are reported.
 */
#include "core/move/move_engine.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/move/volumes.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/hard_link.h"
#include "core/remove/protect.h"

namespace kv::move {
namespace {

// Allocated once and never freed, like the hook below, so both can still be used while other
// static objects are being destroyed at exit.
std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
StepHook& hook_fn() {
  static auto* h = new StepHook;
  return *h;
}

// For messages and results shown to the user only; the result must not be passed back to a file
// call, as it may no longer name the same entry.
std::string shown(const std::string& path) { return lossy_utf8(path); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(d).count();
}

// Divides by 2^30, so 1610612736 bytes become 1.5 before formatting.
std::string gb_text(uint64_t bytes) {
  return decimal_text(static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

using Id = std::pair<uint64_t, uint64_t>;

// A file's stamp as far as this move's own removals leave it alone: removing one name of a
// hard-linked file changes the others' link count and change time.
bool same_file(const os::Stamp& now, const os::Stamp& then, bool sibling_removed) {
  // 0170000 masks the type bits of a POSIX mode, so a file replaced by a link is noticed while a
  // bare permission change is not caught by this test.
  if (now.dev != then.dev || now.ino != then.ino || now.size != then.size ||
      now.mtime_ns != then.mtime_ns || (now.mode & 0170000) != (then.mode & 0170000))
    return false;
  // Example: a file is listed with nlink 2. Once its first name is removed, the second shows nlink
  // 1 and a new change time, and passes only because `sibling_removed` is true. Without that flag
  // a changed link count or change time means somebody else touched the file.
  return sibling_removed || (now.ctime_ns == then.ctime_ns && now.nlink == then.nlink);
}

// An empty result means that no file or link is left; folders that remain are not reported. If the
// folder cannot be listed, the single entry is an error text instead of a path, so callers should
// treat the result as text to show. At most 20 paths are returned.
std::vector<std::string> remaining(const std::string& root) {
  if (!os::exists(root, false)) return {};
  auto left = os::list_tree(root);
  if (!left) {
    const auto& f = left.error();
    if (f.open)
      return {translate("mv.e.read", {{"path", shown(f.path)}, {"e", error_text(f.error)}})};
    return {error_text(f.error)};
  }
  std::vector<std::string> out;
  for (const auto& it : *left) {
    if (it.kind == os::TreeKind::Dir) continue;
    out.push_back(shown(root + "/" + it.rel));
    if (out.size() == 20) break;
  }
  return out;
}

}  // namespace

// Replaces the previous hook; an empty one turns the calls off.
void set_step_hook(StepHook hook) {
  std::lock_guard g(hook_mutex());
  hook_fn() = std::move(hook);
}

// The hook is copied under the lock and called outside it, so a slow hook blocks nobody and a hook
// may itself call set_step_hook without a deadlock.
void reach_step(std::string_view step) {
  StepHook h;
  {
    std::lock_guard g(hook_mutex());
    h = hook_fn();
  }
  if (h) h(step);
}

std::string error_text(const os::OsError& e) { return e.text; }

// Gathers what the later steps work from: the items with their stamps, the total size and the
// space needed. One item that is not a file, link or folder refuses the whole folder, so the copy
// never leaves something out silently.
std::expected<MoveListing, std::string> list_move_files(const std::string& folder) {
  auto items = os::list_tree(folder);
  if (!items) {
    const auto& f = items.error();
    if (f.open)
      return std::unexpected(
          translate("mv.e.read", {{"path", shown(f.path)}, {"e", error_text(f.error)}}));
    return std::unexpected(error_text(f.error));
  }
  MoveListing l;
  l.root = folder;
  if (auto rs = os::entry_stamp(folder)) l.root_stamp = *rs;
  // The root is not among the items, so its own blocks are added here.
  l.alloc = l.root_stamp.alloc;
  // The blocks of a file with several names are taken once.
  std::set<Id> seen;
  for (const auto& it : *items) {
    switch (it.kind) {
      case os::TreeKind::File:
        // Size and count go by name, blocks by inode: a 100-byte file using 4096 bytes with two
        // names gives bytes 200, files 2 and alloc 4096. The progress counters add up the same
        // way. Links fall through and add blocks only.
        l.bytes += it.stamp.size;
        ++l.files;
        [[fallthrough]];
      case os::TreeKind::Link:
        if (it.stamp.nlink < 2 || seen.insert({it.stamp.dev, it.stamp.ino}).second)
          l.alloc += it.stamp.alloc;
        break;
      case os::TreeKind::Dir:
        l.alloc += it.stamp.alloc;
        break;
      default:
        return std::unexpected(translate("mv.e.links", {{"path", shown(folder + "/" + it.rel)}}));
    }
  }
  l.items = std::move(*items);
  return l;
}

// Changes nothing on disk. The cheap tests come first and the full listing last, as that walks the
// entire tree. The pair returned is bytes and files; the listing itself is dropped, so move_folder
// takes a fresh one.
std::expected<std::pair<uint64_t, uint64_t>, std::string> move_precheck(const std::string& source,
                                                                        const std::string& dest) {
  auto st = os::entry_stamp(source);
  if (!st)
    return std::unexpected(
        translate("mv.e.notFound", {{"path", shown(source)}, {"e", error_text(st.error())}}));
  // 0120000 is a symbolic link and 0040000 a folder. A link is told apart first, so that a folder
  // already moved gets its own message.
  if ((st->mode & 0170000) == 0120000) return std::unexpected(translate("mv.already"));
  if ((st->mode & 0170000) != 0040000) return std::unexpected(translate("mv.dirOnly"));
  auto env = remove::system_protect_env();
  if (auto p = remove::protection_reason(source, remove::protected_roots(env), env))
    return std::unexpected(translate("mv.protected", {{"reason", p->reason}}));
  // Asked both ways, so that a link at the destination counts as taken whether or not its target
  // exists.
  if (os::exists(dest, true) || os::exists(dest, false))
    return std::unexpected(translate("mv.e.exists", {{"path", shown(dest)}}));
  // A path whose volume cannot be found is refused with the same message as two paths on one
  // volume.
  if (!volume_root_of(source) || !volume_root_of(dest) || same_volume(source, dest))
    return std::unexpected(translate("mv.e.sameDrive"));
  auto listing = list_move_files(source);
  if (!listing) return std::unexpected(listing.error());
  // Unknown free space counts as 0, which leads to a refusal and not to a copy that may run out of
  // room.
  uint64_t free = free_space_of(dest).value_or(0);
  if (free < listing->alloc + kSpaceReserve)
    return std::unexpected(
        translate("mv.e.noSpace", {{"need", gb_text(listing->alloc)}, {"free", gb_text(free)}}));
  return std::pair{listing->bytes, listing->files};
}

// Writes only under `temp`, which must exist, and reads the source without changing it. The caller
// can therefore answer any error or cancel by deleting `temp`.
std::expected<CopyTimes, std::string> copy_tree_verified(const MoveListing& listing,
                                                         const std::string& temp,
                                                         MoveProgress& progress) {
  auto t0 = std::chrono::steady_clock::now();
  progress.set_stage(MoveStage::Copy);
  reach_step("copy");
  const bool owner = os::running_as_root();
  const std::string& src = listing.root;
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::Dir) continue;
    if (auto r = os::make_private_dir(temp + "/" + it.rel); !r)
      return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(r.error())}}));
  }
  // Files and links are copied on the pool, so reads from a cold disk overlap; the second and
  // later names of one file are linked afterwards to the copy of its first name.
  std::map<Id, std::string> first_name;
  // These point into `listing.items`, so the listing must stay unchanged until the function
  // returns.
  std::vector<const os::TreeItem*> firsts, links;
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
    Id id{it.stamp.dev, it.stamp.ino};
    // The test on nlink comes first, so files with a single name skip the map. For the others,
    // emplace fails once the id is known, which marks a later name.
    if (it.stamp.nlink > 1 && !first_name.emplace(id, temp + "/" + it.rel).second)
      links.push_back(&it);
    else
      firsts.push_back(&it);
  }
  std::atomic<bool> copy_failed{false};
  std::mutex copy_mutex;
  std::string copy_failure;
  auto copy_fail = [&](std::string msg) {
    std::lock_guard g(copy_mutex);
    if (!copy_failed.exchange(true)) copy_failure = std::move(msg);
  };
  auto copy_one = [&](const os::TreeItem& it, bool link) {
    // After a failure or a cancel the tasks still queued return at once. A file already being
    // copied is finished first, so a cancel can take as long as that file.
    if (copy_failed.load()) return;
    if (progress.cancel.load()) return copy_fail(translate("mv.e.cancelled"));
    std::string to = temp + "/" + it.rel;
    auto r = link ? os::hard_link(first_name.at({it.stamp.dev, it.stamp.ino}), to)
             : it.kind == os::TreeKind::Link ? os::copy_link_exact(src + "/" + it.rel, to, owner)
                                             : os::copy_file_exact(src + "/" + it.rel, to, owner);
    if (!r)
      return copy_fail(
          translate("mv.e.copy", {{"path", shown(it.rel)}, {"e", error_text(r.error())}}));
    if (it.kind != os::TreeKind::File) return;
    progress.done_bytes.fetch_add(it.stamp.size);
    progress.done_files.fetch_add(1);
  };
  tbb::parallel_for(size_t{0}, firsts.size(), [&](size_t i) { copy_one(*firsts[i], false); });
  for (const auto* it : links) copy_one(*it, true);
  if (copy_failed.load()) return std::unexpected(copy_failure);
  // Folder times only hold once nothing more is written inside, so the deepest go first.
  for (auto it = listing.items.rbegin(); it != listing.items.rend(); ++it) {
    if (it->kind != os::TreeKind::Dir) continue;
    if (auto r = os::copy_dir_facts(src + "/" + it->rel, temp + "/" + it->rel, owner); !r)
      return std::unexpected(
          translate("mv.e.copy", {{"path", shown(it->rel)}, {"e", error_text(r.error())}}));
  }
  if (auto r = os::copy_dir_facts(src, temp, owner); !r)
    return std::unexpected(
        translate("mv.e.copy", {{"path", shown(temp)}, {"e", error_text(r.error())}}));
  if (auto r = os::sync_file_system(temp); !r)
    return std::unexpected(
        translate("mv.e.copy", {{"path", shown(temp)}, {"e", error_text(r.error())}}));
  (void)os::flush_path(parent_folder(temp));
  CopyTimes times;
  times.copy_ms = ms_since(t0);

  auto t1 = std::chrono::steady_clock::now();
  progress.set_stage(MoveStage::Verify);
  progress.done_bytes.store(0);
  reach_step("verify");
  std::vector<const os::TreeItem*> entries;
  for (const auto& it : listing.items)
    if (it.kind == os::TreeKind::File || it.kind == os::TreeKind::Link) entries.push_back(&it);
  std::atomic<bool> failed{false};
  std::mutex fail_mutex;
  std::string failure;
  auto fail = [&](std::string msg) {
    std::lock_guard g(fail_mutex);
    if (!failed.exchange(true)) failure = std::move(msg);
  };
  tbb::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
    if (failed.load()) return;
    const os::TreeItem& it = *entries[i];
    if (progress.cancel.load()) return fail(translate("mv.e.cancelled"));
    std::string copy = temp + "/" + it.rel;
    auto cs = os::entry_stamp(copy);
    if (!cs) return fail(translate("mv.e.lost", {{"path", shown(it.rel)}}));
    if (it.kind == os::TreeKind::Link) {
      // Both texts are read now, so a source link changed since it was copied fails here. Links
      // are compared by their text and not by what they lead to.
      auto a = os::link_text(src + "/" + it.rel);
      auto b = (cs->mode & 0170000) == 0120000 ? os::link_text(copy) : std::nullopt;
      if (!a || !b || *a != *b) fail(translate("mv.e.hash", {{"path", shown(it.rel)}}));
      return;
    }
    if (cs->size != it.stamp.size) return fail(translate("mv.e.size", {{"path", shown(it.rel)}}));
    // Compares against the source as it is now, so an edit of the same length made after the copy
    // is also caught.
    auto same = os::compare_content(src + "/" + it.rel, copy, true);
    if (!same) return fail(error_text(same.error()));
    if (!same->same) return fail(translate("mv.e.hash", {{"path", shown(it.rel)}}));
    progress.done_bytes.fetch_add(it.stamp.size);
  });
  if (failed.load()) return std::unexpected(failure);
  times.verify_ms = ms_since(t1);
  return times;
}

// Asks which of the listed inodes, the root's included, are held, and turns the answer back into
// names. Only entries in the listing are covered. A hard-linked file is reported under its first
// listed name, because emplace keeps the earlier one. At most five names are returned.
std::vector<std::string> find_busy_files(const MoveListing& listing, const std::string& held_root) {
  std::vector<Id> ids;
  std::map<Id, std::string> names;
  if (auto rs = os::entry_stamp(held_root)) {
    ids.push_back({rs->dev, rs->ino});
    names.emplace(ids.back(), held_root);
  }
  for (const auto& it : listing.items) {
    Id id{it.stamp.dev, it.stamp.ino};
    ids.push_back(id);
    names.emplace(id, held_root + "/" + it.rel);
  }
  std::vector<std::string> out;
  for (const auto& id : os::held_ids(ids)) {
    out.push_back(shown(names[id]));
    if (out.size() == 5) break;
  }
  return out;
}

// Deletes only what still matches the listing and returns what is left. Access is widened first,
// because removing an entry needs write permission on its folder. Folders go last, children before
// parents.
std::vector<std::string> remove_listed(const std::string& root, const MoveListing& listing) {
  for (const auto& it : listing.items)
    if (it.kind == os::TreeKind::Dir) os::grant_owner_access(root + "/" + it.rel);
  os::grant_owner_access(root);
  // Single names go on the pool; hard-linked ones one by one, since removing one name changes
  // what the others' stamps show.
  std::vector<const os::TreeItem*> single, linked;
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
    (it.stamp.nlink > 1 ? linked : single).push_back(&it);
  }
  // A folder that is no longer the one listed (swapped for a link meanwhile) is not entered: its
  // files could be other names of the same files somewhere else.
  std::set<std::string> same_dirs;
  // Device, inode and type are enough here: widening the access changes a folder's change time,
  // and removing files changes its modification time.
  auto same_dir = [](const std::string& p, const os::Stamp& then) {
    auto now = os::entry_stamp(p);
    return now && now->dev == then.dev && now->ino == then.ino && (now->mode & 0170000) == 0040000;
  };
  // The root stands under the empty string, matching the parent computed below for a name without
  // a slash.
  if (same_dir(root, listing.root_stamp)) same_dirs.insert("");
  for (const auto& it : listing.items)
    if (it.kind == os::TreeKind::Dir && same_dir(root + "/" + it.rel, it.stamp))
      same_dirs.insert(it.rel);
  auto remove_one = [&](const os::TreeItem& it, bool sibling_removed) {
    auto slash = it.rel.find_last_of('/');
    // "a/b/c.txt" looks up "a/b" and "c.txt" looks up "". The set is complete before the pool
    // starts and only read afterwards, so it needs no lock.
    if (!same_dirs.count(slash == std::string::npos ? "" : it.rel.substr(0, slash))) return false;
    std::string p = root + "/" + it.rel;
    auto now = os::entry_stamp(p);
    if (!now || !same_file(*now, it.stamp, sibling_removed)) return false;  // changed: it stays
    return os::remove_file(p).has_value();
  };
  tbb::parallel_for(size_t{0}, single.size(),
                    [&](size_t i) { (void)remove_one(*single[i], false); });
  std::set<Id> removed;
  for (const auto* it : linked) {
    Id id{it->stamp.dev, it->stamp.ino};
    // The id is noted only after a removal that worked. If the first name stayed, the next one is
    // still held to the strict comparison.
    if (remove_one(*it, removed.count(id) > 0)) removed.insert(id);
  }
  for (auto it = listing.items.rbegin(); it != listing.items.rend(); ++it)
    if (it->kind == os::TreeKind::Dir) (void)os::remove_empty_dir(root + "/" + it->rel);
  (void)os::remove_empty_dir(root);
  return remaining(root);
}

// Works without an earlier listing: an entry is deleted only if the twin tree holds a separate
// entry of the same type, with equal content or link text, at the same relative path. Whatever has
// no such twin stays and is reported. If the folder cannot be listed, nothing is deleted and the
// error comes back from remaining().
std::vector<std::string> remove_matching(const std::string& root, const std::string& twin_root) {
  auto items = os::list_tree(root);
  if (items) {
    for (const auto& it : *items) {
      if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
      const std::string mine = root + "/" + it.rel, twin = twin_root + "/" + it.rel;
      auto ts = os::entry_stamp(twin);
      // A twin reached through a link back into this folder is the file itself, never a copy.
      if (!ts || (ts->dev == it.stamp.dev && ts->ino == it.stamp.ino) ||
          (ts->mode & 0170000) != (it.stamp.mode & 0170000))
        continue;
      bool same = false;
      if (it.kind == os::TreeKind::Link) {
        auto a = os::link_text(mine), b = os::link_text(twin);
        same = a && b && *a == *b;
      } else if (ts->size == it.stamp.size) {
        auto c = os::compare_content(mine, twin, true);
        same = c && c->same;
      }
      if (same) (void)os::remove_file(mine);
    }
    for (auto it = items->rbegin(); it != items->rend(); ++it)
      if (it->kind == os::TreeKind::Dir) (void)os::remove_empty_dir(root + "/" + it->rel);
    (void)os::remove_empty_dir(root);
  }
  return remaining(root);
}

// A folder without write permission for its owner can stop the first attempt, so access is widened
// and the removal tried once more before leftovers are reported.
std::vector<std::string> remove_tree_reporting(const std::string& folder) {
  if (os::remove_tree(folder)) return {};
  if (auto items = os::list_tree(folder))
    for (const auto& it : *items)
      if (it.kind == os::TreeKind::Dir) os::grant_owner_access(folder + "/" + it.rel);
  if (os::remove_tree(folder)) return {};
  return remaining(folder);
}

// `copy_at_dest` says whether the copy has already been renamed to `dest`. While it is false,
// `dest` is left alone, since something found there would not be from this run. The text returned
// tells whether the source is back.
std::string undo_move(const std::string& source, const std::string& moving, const std::string& dest,
                      const std::string& temp, bool copy_at_dest, const std::string& why) {
  // Only the link this run made goes; anything else at the old place stays.
  if (os::is_link(source) && junction_target(source) == dest) (void)os::remove_link(source);
  // Renamed only onto a free name, so whatever has appeared at the old path meanwhile is not
  // overwritten; the set-aside folder then stays where it is.
  if (os::exists(moving, false) && !os::exists(source, false))
    (void)os::rename_noreplace(moving, source);
  auto st = os::entry_stamp(source);
  bool back = st && (st->mode & 0170000) == 0040000 && !os::exists(moving, false);
  // The copy goes only once the source is whole under its own name again.
  if (back && copy_at_dest) (void)remove_tree_reporting(dest);
  // The copy under the staging name is never the only one: the source is whole, in its place or
  // set aside.
  if (os::exists(temp, false)) (void)remove_tree_reporting(temp);
  // Otherwise the record stays, which makes pending_move_refusal turn down further moves, and the
  // message names the set-aside folder.
  if (back) {
    finish_journal();
    return translate("mv.e.undone", {{"why", why}});
  }
  return translate("mv.e.undoFailed", {{"why", why}, {"path", shown(moving)}});
}

// Calls the hook twice, for example with "aside" and "aside+saved", so it can act on either side
// of the save. The second call comes even when saving failed; the caller must check the result
// before going on.
std::expected<void, std::string> record_step(MoveJournal& j, const char* step) {
  j.step = step;
  reach_step(step);
  auto r = save_journal(j);
  reach_step(std::string(step) + "+saved");
  return r;
}

// There are two levels to test: a journal that cannot be loaded refuses, a loaded record refuses
// and names its source, and only a load that finds no record lets the move start.
std::optional<std::string> pending_move_refusal() {
  auto old = load_journal();
  if (!old)
    return translate("mv.e.journalBad", {{"path", shown(journal_path())}, {"e", old.error()}});
  if (*old) return translate("mv.e.pending", {{"path", shown((*old)->source)}});
  return std::nullopt;
}

// A failure is only logged, because the work on the folders is over by then. A record left behind
// makes pending_move_refusal refuse the next move.
void finish_journal() {
  if (auto r = clear_journal(); !r)
    log_line("move", "the move record " + shown(journal_path()) + " stays: " + r.error());
}

// Makes the staging folder and fills it. Failing to create the parent folders returns before any
// record has been written, so there is nothing to clear.
std::expected<CopyTimes, std::string> journaled_copy(MoveJournal& j, const MoveListing& listing,
                                                     const std::string& temp_base,
                                                     MoveProgress& progress) {
  auto mkdir_failed = [](const os::OsError& e) {
    finish_journal();
    return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(e)}}));
  };
  if (auto r = os::make_dirs(parent_folder(temp_base)); !r)
    return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(r.error())}}));
  // The name goes into the record before the folder exists, so that no folder of this run is
  // ever left unnamed; a name that is taken is never ours and is left alone.
  for (int tries = 0;; ++tries) {
    j.temp = staging_path(temp_base, "");
    if (auto r = record_step(j, "copy"); !r)
      return std::unexpected(translate("mv.e.journal", {{"e", r.error()}}));
    auto made = os::make_private_dir(j.temp);
    if (made) break;
    // A taken name leads to another round, which overwrites the record with the next name. The
    // ninth failure or any other error gives up and clears the record, as no folder was made.
    if (made.error().code != EEXIST || tries == 8) return mkdir_failed(made.error());
  }
  auto times = copy_tree_verified(listing, j.temp, progress);
  if (!times) {
    (void)remove_tree_reporting(j.temp);
    finish_journal();
  }
  return times;
}

std::string busy_files_message(const std::vector<std::string>& busy) {
  std::string list;
  for (const auto& b : busy) list += (list.empty() ? "" : translate("filter.typeSep")) + b;
  return translate("mv.e.busyFiles", {{"files", list}});
}

// Until the source is renamed, give_up is enough, since only the copy has to go; after that each
// failure must pass through undo_move. Once deletion has begun there is no way back, and files
// that could not be removed are returned as leftovers, not as an error.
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
  // A reference to the name journaled_copy settled on; `j.temp` must not be changed from here on,
  // as the cleanup uses it.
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
  // Each candidate name is saved before the rename, so a crash right after it still leaves a
  // record of where the source went.
  for (int tries = 0;; ++tries) {
    j.aside = staging_path(source, ".kvq-moving");
    if (auto r = record_step(j, "aside"); !r)
      return give_up(translate("mv.e.journal", {{"e", r.error()}}));
    auto moved = os::rename_noreplace(source, j.aside);
    if (moved) break;
    if (moved.error().code != EEXIST || tries == 8)
      return give_up(translate("mv.e.busy", {{"e", error_text(moved.error())}}));
  }
  const std::string& moving = j.aside;
  if (auto r = record_step(j, "placed"); !r)
    return std::unexpected(undo_move(source, moving, dest, temp, false,
                                     translate("mv.e.journal", {{"e", r.error()}})));
  // Does not replace: if something has taken `dest` since the precheck, the move is undone and
  // that entry stays. After this rename `temp` no longer exists, hence `true` in the undo calls
  // below.
  if (auto r = os::rename_noreplace(temp, dest); !r)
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
  // The last point at which everything can be undone: the set-aside source is still whole while
  // this is saved, and its files are deleted only afterwards.
  if (auto r = record_step(j, "checked"); !r)
    return std::unexpected(
        undo_move(source, moving, dest, temp, true, translate("mv.e.journal", {{"e", r.error()}})));

  progress.set_stage(MoveStage::Delete);
  reach_step("delete");
  MoveOutcome out;
  // Given the set-aside path but the listing of the source: relative names and inodes survive a
  // rename, so the stamps still match.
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

// The target is compared first, because a link to some other folder could happen to have the same
// number of entries. Only counts are compared; the contents were checked before the copy was put
// in place.
bool link_works(const std::string& link, const std::string& dest) {
  // Two folders that cannot be listed give equal counts: the link is good only when both list.
  if (!os::is_link(link) || junction_target(link) != dest) return false;
  int64_t through = count_entries(link), direct = count_entries(dest);
  return through >= 0 && direct >= 0 && through == direct;
}

}  // namespace kv::move
