// The activity history: one record per change the program made to the user's files (delete
// runs, merges, moves), newest first, at most 300, kept in `history.json` of the data folder.
// Every read, change and rewrite of the file runs under one process-wide lock, so that two
// writers never lose each other's record.
//
// Paths in a record are exact bytes: a name that is not UTF-8 is written as its display text
// with its bytes in hex beside it, so the record still names that one file. Files written
// before that kept only the display text; such a path is marked `display_only` when reading
// and matches a name only through its display form (and two names that read alike are then
// never told apart by guessing).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/json.h"
#include "core/os/error.h"

namespace kv::history {

struct HistoryItem {
  std::string path;
  uint64_t size = 0;
  bool ok = false;
  // Put back from the trash by a restore of this record; a later restore leaves it alone.
  bool restored = false;
  bool display_only = false;
};

struct HistoryEntry {
  uint64_t id = 0;
  uint64_t at = 0;   // Unix seconds (UTC)
  std::string kind;  // "recycle", "delete", "merge", "move", "move-back"
  std::vector<HistoryItem> items;
  uint64_t bytes = 0;
  std::optional<std::string> target;
  bool target_display_only = false;
  std::string note;
  std::optional<uint64_t> undone;
  // Delete runs: the scan root the items were reached from (a restore comes back through it),
  // and when the run began (`at` is when it ended), so a restore looks at the whole run.
  std::optional<std::string> root;
  std::optional<uint64_t> started;
  // Set while the action runs, to the process that runs it (begin_history_entry); a record
  // whose process is gone was interrupted.
  std::optional<std::string> running;
  bool interrupted = false;
};

inline constexpr size_t kHistoryLimit = 300;

std::string history_path();

// Whether a stored path names the item of these exact bytes.
bool history_path_is(const std::string& stored, bool display_only, std::string_view exact);

// The entries of the file; anything unreadable, malformed or of the wrong shape reads as none.
std::vector<HistoryEntry> load_history(const std::string& path);
// The file's text: two-space indentation, every key present, no line break at the end.
std::string history_text(const std::vector<HistoryEntry>& entries);
// The entries as the page reads them: paths in their display form.
json history_json(const std::vector<HistoryEntry>& entries);
// Writes the whole list in one step (the parent folders are made).
std::expected<void, os::OsError> save_history(const std::vector<HistoryEntry>& entries,
                                              const std::string& path);

// A record stamped with `now` (Unix seconds, 0 before 1970); its id is now × 1000.
HistoryEntry new_history_entry(std::string kind, std::vector<HistoryItem> items, uint64_t bytes,
                               std::optional<std::string> target, std::string note, uint64_t now);
// Puts the entry in front with an id above the newest one's, drops what is beyond the limit,
// and returns the id.
uint64_t push_history_entry(std::vector<HistoryEntry>& entries, HistoryEntry entry);
bool mark_history_undone(std::vector<HistoryEntry>& entries, uint64_t id, uint64_t when,
                         const std::string& note);

// Loads, lets `change` edit the list, and saves, all under the history lock.
std::expected<void, os::OsError> update_history(
    const std::string& path, const std::function<void(std::vector<HistoryEntry>&)>& change);
// Records one entry and returns its id. A failed save is logged ("save failed: ", tag history)
// and goes no further: the action it records stands.
uint64_t append_history(HistoryEntry entry, const std::string& path = history_path());

// A record written before its action starts, marked as running in this process, so that an
// action that never finishes (the process killed) still leaves what it was about to do. The
// id is 0 when the record could not be saved (logged as for append_history).
uint64_t begin_history_entry(HistoryEntry entry, const std::string& path = history_path());
// Completes the record of `id` with the finished entry (the record keeps its id), or removes
// it when `finished` is none (the action turned out to concern nothing).
void finish_history_entry(uint64_t id, std::optional<HistoryEntry> finished,
                          const std::string& path = history_path());

}  // namespace kv::history
