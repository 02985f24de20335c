// The move's copy: made under a name the journal holds first, then read back and matched.
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/file_copy.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/hard_link.h"
#include "core/os/links.h"
#include "core/os/procs.h"
#include "core/os/tree_list.h"

namespace kv::move {
namespace {

// The lossy form is for messages only. File calls take the exact path, since two names can read
// alike once their bytes that are not UTF-8 are replaced.
std::string shown(const std::string& path) { return lossy_utf8(path); }

using Id = std::pair<uint64_t, uint64_t>;

}  // namespace

// Needs `temp` to exist already. The passes depend on each other: folders, first names, further
// hard links, folder facts, then the comparison with the source. On an error it returns and leaves
// what it has written; journaled_copy removes that.
std::expected<CopyTimes, std::string> copy_tree_verified(const MoveListing& listing,
                                                         const std::string& temp,
                                                         MoveProgress& progress) {
  auto t0 = std::chrono::steady_clock::now();
  progress.set_stage(MoveStage::Copy);
  reach_step("copy");
  // On POSIX systems an ordinary user cannot give files to another owner, so the copy calls are
  // told to handle ownership only when running as root.
  const bool owner = os::running_as_root();
  const std::string& src = listing.root;
  // Relies on the listing naming a parent before its children: "a" has to exist before "a/b" can
  // be made.
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::Dir) continue;
    if (auto r = os::make_private_dir(temp + "/" + it.rel); !r)
      return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(r.error())}}));
  }
  // Files and links are copied on the pool, so reads from a cold disk overlap; the second and
  // later names of one file are linked afterwards to the copy of its first name.
  std::map<Id, std::string> first_name;
  std::vector<const os::TreeItem*> firsts, links;
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
    Id id{it.stamp.dev, it.stamp.ino};
    // If "x" and "y" share one inode with nlink 2, "x" enters the map and is copied, while "y"
    // finds the id taken and is linked later. A file whose other name lies outside the folder is
    // simply a first name. With nlink 1 the map is not touched.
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
    // The first failure keeps its message and later ones are dropped. The text is read without the
    // lock further down, which holds because the pool has finished by then.
    if (!copy_failed.exchange(true)) copy_failure = std::move(msg);
  };
  auto copy_one = [&](const os::TreeItem& it, bool link) {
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
    // Counted per name, as the listing counts its bytes: a 100-byte file with two names adds 200.
    // Links add nothing.
    progress.done_bytes.fetch_add(it.stamp.size);
    progress.done_files.fetch_add(1);
  };
  tbb::parallel_for(size_t{0}, firsts.size(), [&](size_t i) { copy_one(*firsts[i], false); });
  // Runs after the pool is done, because each of these needs the copy of its first name on disk.
  for (const auto* it : links) copy_one(*it, true);
  if (copy_failed.load()) return std::unexpected(copy_failure);
  // Folder times only hold once nothing more is written inside, so the deepest go first.
  for (auto it = listing.items.rbegin(); it != listing.items.rend(); ++it) {
    if (it->kind != os::TreeKind::Dir) continue;
    if (auto r = os::copy_dir_facts(src + "/" + it->rel, temp + "/" + it->rel, owner); !r)
      return std::unexpected(
          translate("mv.e.copy", {{"path", shown(it->rel)}, {"e", error_text(r.error())}}));
  }
  // The root comes last, since creating entries directly in it changes its times too.
  if (auto r = os::copy_dir_facts(src, temp, owner); !r)
    return std::unexpected(
        translate("mv.e.copy", {{"path", shown(temp)}, {"e", error_text(r.error())}}));
  // The copy is flushed before it is compared, and so well before a caller can delete the source
  // on the strength of it.
  if (auto r = os::sync_file_system(temp); !r)
    return std::unexpected(
        translate("mv.e.copy", {{"path", shown(temp)}, {"e", error_text(r.error())}}));
  (void)os::flush_path(parent_folder(temp));
  CopyTimes times;
  times.copy_ms = ms_since(t0);

  auto t1 = std::chrono::steady_clock::now();
  progress.set_stage(MoveStage::Verify);
  // The comparison counts the same bytes from zero again; done_files keeps its value from the
  // copy.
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
      auto a = os::link_text(src + "/" + it.rel);
      // Link text is read only if the copy is itself a link (type bits 0120000); another type
      // gives nullopt and fails the match.
      auto b = (cs->mode & 0170000) == 0120000 ? os::link_text(copy) : std::nullopt;
      if (!a || !b || *a != *b) fail(translate("mv.e.hash", {{"path", shown(it.rel)}}));
      return;
    }
    // Measured against the listed size: a file listed at 100 bytes that grew to 120 before it was
    // copied is refused here.
    if (cs->size != it.stamp.size) return fail(translate("mv.e.size", {{"path", shown(it.rel)}}));
    auto same = os::compare_content(src + "/" + it.rel, copy, true);
    if (!same) return fail(error_text(same.error()));
    if (!same->same) return fail(translate("mv.e.hash", {{"path", shown(it.rel)}}));
    progress.done_bytes.fetch_add(it.stamp.size);
  });
  if (failed.load()) return std::unexpected(failure);
  times.verify_ms = ms_since(t1);
  return times;
}

// On success the journal stays, with `j.temp` naming the finished copy, and the caller carries on
// from there. When the copy itself fails, both the folder and the record are gone on return.
std::expected<CopyTimes, std::string> journaled_copy(MoveJournal& j, const MoveListing& listing,
                                                     const std::string& temp_base,
                                                     MoveProgress& progress) {
  auto mkdir_failed = [](const os::OsError& e) {
    finish_journal();
    return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(e)}}));
  };
  if (auto r = os::create_directories(parent_folder(temp_base)); !r)
    return std::unexpected(translate("mv.e.mkdir", {{"e", error_text(r.error())}}));
  // The name goes into the record before the folder exists, so that no folder of this run is
  // ever left unnamed; a name that is taken is never ours and is left alone.
  for (int tries = 0;; ++tries) {
    j.temp = staging_path(temp_base, "");
    if (auto r = record_step(j, "copy"); !r)
      return std::unexpected(translate("mv.e.journal", {{"e", r.error()}}));
    auto made = os::make_private_dir(j.temp);
    if (made) break;
    // Only a taken name is tried again, each time with a fresh record. Tries run from 0 to 8, so
    // nine names at most; other errors end it at once.
    if (made.error().code != EEXIST || tries == 8) return mkdir_failed(made.error());
  }
  auto times = copy_tree_verified(listing, j.temp, progress);
  if (!times) {
    (void)remove_tree_reporting(j.temp);
    // Cleared after the removal, so that a crash in between still leaves the folder named in the
    // record.
    finish_journal();
  }
  return times;
}

}  // namespace kv::move
