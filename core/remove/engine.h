// The two deletion engines: moving the items of a run to the trash, and deleting one item for
// good. Both report progress as events to a sink, judge success only by whether the path is
// gone afterwards (a missing entry, never a failed call), and never touch the index.
//
// Every item is reached from its scan root (`root`), which the caller trusts: no link below
// the root is followed and no other file system is entered on the way to the item or inside
// it, so a folder swapped for a link between the plan and the deletion cannot redirect it.
// The root is the scan root as the user gave it (absolute, lexically normal, links above it
// kept); an item path must be the root itself or lie below it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::remove {

// Cleared by the delete command at the start of a run and set by its cancel; the engines only
// read it (relaxed loads).
extern std::atomic<bool> delete_stop_flag;

struct DeleteItem {
  std::string path;  // exact bytes, absolute
  uint64_t size = 0;
  uint64_t files = 0;
  bool is_dir = false;  // a real folder, not a link to one or a mount point
  std::string root;     // the scan root the item is reached from
};

// An item, or a batch of `count` file items, begins.
struct ItemStart {
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t count = 1;
  std::string path;
};
// Add to the done counters.
struct Progress {
  uint64_t bytes = 0;
  uint64_t files = 0;
};
struct Phase {
  enum class Kind : uint8_t { Listing, Probing, Working } kind = Kind::Working;
  uint64_t n = 0;      // listing: files found so far; probing: files tested so far
  uint64_t total = 0;  // probing: files listed
};
using DeleteEvent = std::variant<ItemStart, Progress, Phase>;
// Called from the engine's thread and, during a probe or a permanent deletion, from threads of
// the data-parallel pool: it must serialise itself.
using DeleteSink = std::function<void(const DeleteEvent&)>;

namespace outcome {
struct Ok {
  uint64_t bytes = 0;
  uint64_t freed = 0;
};
struct Stopped {};
struct Failed {
  std::string reason;  // translated
};
struct Partial {
  std::string reason;  // translated
  uint64_t files_left = 0;
  uint64_t bytes_left = 0;
  uint64_t bytes_done = 0;
  uint64_t freed = 0;
};
}  // namespace outcome
using ItemOutcome = std::variant<outcome::Ok, outcome::Stopped, outcome::Failed, outcome::Partial>;

// What one permanent deletion did. Whether the item itself is gone is path_gone's answer: a
// folder can stay with no file left in it (a mount inside, a folder that could not be listed).
struct PermanentOutcome {
  // The first listed file that remains, in listing order; the item itself when it was not a
  // folder and remains, or when it could not be reached or looked at (other than missing).
  std::optional<std::string> first_left;
  int first_left_error = 0;  // the error that kept it (0 when none was reported, or stopped)
  uint64_t files_deleted = 0;
  uint64_t bytes_deleted = 0;
  uint64_t bytes_freed = 0;  // files whose every name went in this call
  uint64_t files_left = 0;
  uint64_t bytes_left = 0;
  bool stopped = false;
};

struct TreeListing {
  struct File {
    std::string path;
    uint64_t size = 0;
  };
  std::vector<File> files;           // links and special files included, as files
  std::vector<std::string> folders;  // the root first, then in the order found (breadth-first)
};

struct InUseProbe {
  std::string path;  // the first file that failed the test
  int error = 0;     // its error code, 0 when none was given
};

// What one move into the trash left: nothing (0), the error of the failed step, or that the
// item's file system has no trash this user can use.
struct RecycleResult {
  int error = 0;
  bool no_trash = false;
};

// Moves each item into the trash of its file system, in order (one batch).
std::vector<RecycleResult> recycle_paths(const std::vector<DeleteItem>& items);

// Stand-ins of the trash engine for its tests; empty members take the real ones. Whether an
// item is gone afterwards is always looked at, through the removal tree's "stat" (faults of
// core/os/test_fault.h).
struct RecycleSeams {
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<std::vector<RecycleResult>(const std::vector<DeleteItem>& items)> recycle;
};

// Moves the items to the trash: files in batches sized so that one batch takes about
// `target_ms`, folders one at a time and whole (the in-use probe first). One outcome per item,
// in item order; items not reached because of a stop are Stopped.
std::vector<ItemOutcome> recycle_items(const std::vector<DeleteItem>& items,
                                       const std::atomic<bool>& stop, uint64_t target_ms,
                                       const DeleteSink& sink, const RecycleSeams& seams = {});

// The next batch size after a batch of size `b` (the size in force, not the items it held)
// took `elapsed_ms` (at least 1).
uint64_t next_batch_size(uint64_t b, uint64_t elapsed_ms, uint64_t target_ms);

// Breadth-first listing of a folder tree reached from `root`, no link followed and no mount
// entered; stops listing further folders once `stop` is set. `on_count` gets the files found
// so far (at most every 500 files or 200 ms, and once at the end).
TreeListing list_for_removal(const std::string& root, const std::string& path,
                             const std::atomic<bool>& stop,
                             const std::function<void(uint64_t files)>& on_count);

// Whether a file inside the folder would keep it from going to the trash whole. On Linux an
// open file never blocks a rename, so after the listing the answer is always none.
std::optional<InUseProbe> probe_folder_in_use(const std::string& root, const std::string& path,
                                              const std::atomic<bool>& stop,
                                              const DeleteSink& sink);

// Whether the item is gone: looking at it (reached from its root, no link followed) reports
// "no such entry". Any other failure to look says nothing, so the item counts as still there.
bool path_gone(const std::string& root, const std::string& path);

struct LeftCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
// What the listing still finds under the path.
LeftCount count_left(const std::string& root, const std::string& path);

// Deletes the item for good: a real folder is listed, its files are deleted in parallel on the
// data-parallel pool, then the emptied folders from the deepest; anything else (a file, a link,
// a special file) is removed itself. `on_file_deleted` gets each deleted file's size, possibly
// from pool threads; `on_phase` gets the listing count and then the working phase. For its
// tests, the step "delete:listed" (core/os/test_fault.h) is asked with the item's path once the
// listing is done, before anything is removed.
PermanentOutcome delete_permanently(const std::string& root, const std::string& path,
                                    const std::atomic<bool>& stop,
                                    const std::function<void(uint64_t bytes)>& on_file_deleted,
                                    const std::function<void(const Phase&)>& on_phase);

}  // namespace kv::remove
