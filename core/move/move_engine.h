// Moving one folder to another volume behind a link, and the pieces the move back shares. The
// source is never set aside before its copy is on disk and every file of it has been read
// back from the disk and matched by content (links inside by their text); a name that appears
// at the destination is never replaced; a program that holds something under the source stops
// the switch; the copy and the set-aside folder go under names made for the run and named by
// its journal first; and what was added or changed in the set-aside folder after it was listed
// is kept, never deleted.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/move/move_journal.h"
#include "core/os/file_stamp.h"
#include "core/os/tree_list.h"

namespace kv::move {

// Free space a target needs beyond the folder's bytes.
inline constexpr uint64_t kSpaceReserve = 67108864;

enum class MoveStage : uint8_t {
  Preparing = 0,
  Copy = 1,
  Verify = 2,
  Link = 3,
  Delete = 4,
  Done = 5
};

// The counters a running move publishes; read without a lock.
struct MoveProgress {
  std::atomic<uint64_t> done_bytes{0}, total_bytes{0}, done_files{0}, total_files{0};
  std::atomic<uint8_t> stage{0};
  std::atomic<bool> cancel{false};
  void set_stage(MoveStage s) { stage.store(static_cast<uint8_t>(s)); }
};

// A folder as listed for a move: every entry with the stamp it had then.
struct MoveListing {
  std::string root;
  os::FileStamp root_stamp;
  std::vector<os::TreeItem> items;  // folders before what they hold
  uint64_t bytes = 0;               // what the files hold
  uint64_t files = 0;               // regular files; links are entries but no files
  uint64_t alloc = 0;               // the space it takes on disk: each file, link and folder once
};

struct MoveOutcome {
  std::string from, to;
  std::vector<std::string> leftovers;  // at most 20
  uint64_t bytes = 0, files = 0;
  double copy_ms = 0, verify_ms = 0;
};

struct CopyTimes {
  double copy_ms = 0, verify_ms = 0;
};

// Marks the beginning of a named step ("copy", "verify", "aside", "placed", "linked",
// "checked", "delete"; a move back has "copy", "verify", "checked", "placed", "delete") for the
// tests, which see it as the call "move.<step>" of core/os/test_fault.h; a journal step is also
// marked with "+saved" appended once its record is written.
void reach_step(std::string_view step);

// Refuses special files and other file systems inside (mv.e.links) and unreadable folders
// (mv.e.read); links inside are listed as entries. An entry that fails is the system's text.
std::expected<MoveListing, std::string> list_move_files(const std::string& folder);

// (bytes, files) or why the folder may not be moved there. The room it needs on the target is
// the space it takes on disk, since holes stay holes in the copy.
std::expected<std::pair<uint64_t, uint64_t>, std::string> move_precheck(const std::string& source,
                                                                        const std::string& dest);

// Copies the listed tree into `temp` (an empty folder made for this run) keeping what a backup
// tool compares, puts it on disk, then reads the data of every file of both sides back, the
// cached pages of the copy dropped, and compares them; links are compared by their text.
// Leaves `temp` as it is on failure.
std::expected<CopyTimes, std::string> copy_tree_verified(const MoveListing& listing,
                                                         const std::string& temp,
                                                         MoveProgress& progress);

// Writes the journal at `step`; the step hook sees it begin and, with "+saved", written.
std::expected<void, std::string> record_step(MoveJournal& j, const char* step);

// Names a staging folder beside `temp_base` for the run, records it as the run's first step,
// creates it exclusively, and makes the verified copy in it. Without a record an interruption
// could not be put right, so nothing starts; a failed copy leaves neither the copy nor the
// record.
std::expected<CopyTimes, std::string> journaled_copy(MoveJournal& j, const MoveListing& listing,
                                                     const std::string& temp_base,
                                                     MoveProgress& progress);

// Why no new move may start while an earlier one's record lies in the data folder (it is the
// account of an interrupted run, or cannot be read); none when there is no record.
std::optional<std::string> pending_move_refusal();

// Clears the run's record; a record that stays is only logged, since the next start finds the
// run finished and records nothing twice.
void finish_journal();

// The listed files still under `held_root` (the listing's root renamed there) that another
// program holds, as display paths, at most 5; the folders count too (a working folder).
std::vector<std::string> find_busy_files(const MoveListing& listing, const std::string& held_root);

// The refusal naming the held files (mv.e.busyFiles).
std::string busy_files_message(const std::vector<std::string>& busy);

// Deletes from `root` (a set-aside copy of the listing) exactly what was listed and has not
// changed since; everything new or changed stays. Answers the paths that remain, at most 20
// (or the one message of a failed listing); empty when the folder is gone.
std::vector<std::string> remove_listed(const std::string& root, const MoveListing& listing);

// The same for a folder whose listing is gone (an interrupted run): a file goes only when its
// twin under `twin_root` is another file with the same content, a link only when its twin is a
// link with the same text; the rest stays.
std::vector<std::string> remove_matching(const std::string& root, const std::string& twin_root);

// A whole tree of this run's own making (a partial copy); leftovers as remove_listed gives them.
std::vector<std::string> remove_tree_reporting(const std::string& folder);

// Moves `source` to `dest` (which must not exist) and leaves a link at the source.
std::expected<MoveOutcome, std::string> move_folder(const std::string& source,
                                                    const std::string& dest,
                                                    MoveProgress& progress);

// Puts a half-switched move back: the link goes, the set-aside source returns to its name, and
// the copy goes only once the source is back. Answers "mv.e.undone" {why} when all of that
// worked, else a message that says where the folder now is.
std::string undo_move(const std::string& source, const std::string& moving, const std::string& dest,
                      const std::string& temp, bool copy_at_dest, const std::string& why);

// Whether `link` is the link to `dest` and lists what `dest` holds.
bool link_works(const std::string& link, const std::string& dest);

// The system's text of an error, as messages carry it.
std::string error_text(const os::OsError& e);

}  // namespace kv::move
