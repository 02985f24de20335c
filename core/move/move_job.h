// The one process-wide move job, shared by the move and the move back: at most one runs, the
// page polls its counters, and its result stays until the next start. A run interrupted by a
// crash is put right at the next start, and its outcome waits in the slot as a result.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/job_slot.h"
#include "core/move/move_engine.h"

namespace kv {
struct ScanState;
}

namespace kv::move {

struct DriveFree {
  std::string root;  // root form
  uint64_t before = 0, after = 0;
};

// A folder whose content the run changed, for the views to read again: the parents of the
// old and the new place. The id is the folder's in the index the run was started from, none
// when it lies outside that index.
struct TouchedFolder {
  std::string path;  // display form
  std::optional<uint32_t> id;
};

struct MoveResult {
  bool ok = false;
  std::string message;
  std::string from, to;
  uint64_t bytes = 0;
  std::vector<DriveFree> drives;
  double copy_ms = 0, verify_ms = 0;
  std::vector<TouchedFolder> touched;
};

struct MoveJob : JobRecord<MoveResult> {
  MoveProgress progress;
  // The job slot stops a job through this name.
  std::atomic<bool>& cancel = progress.cancel;
  bool back = false;
};

using MoveSlot = JobSlot<MoveJob>;

// Starts the worker of a move of `source` to `dest` (exact paths); "mv.busy" while one runs.
std::expected<void, std::string> start_move(MoveSlot& slot, const std::string& source,
                                            const std::string& dest,
                                            std::shared_ptr<ScanState> index);
std::expected<void, std::string> start_move_back(MoveSlot& slot, const std::string& link,
                                                 std::shared_ptr<ScanState> index,
                                                 std::optional<uint64_t> entry);

// The bodies of the two workers, run to their end on the calling thread.
void move_thread_main(const std::string& source, const std::string& dest, MoveJob& job,
                      const std::shared_ptr<ScanState>& index);
void move_back_thread_main(const std::string& link, MoveJob& job,
                           const std::shared_ptr<ScanState>& index, std::optional<uint64_t> entry);

// Start-up: runs the recovery of an interrupted run (move_recovery.h) and leaves its result in
// the slot for the page.
void recover_into(MoveSlot& slot);

// The history records of a finished move and move back (exact paths). A run already recorded
// is not recorded again.
void record_move(const std::string& source, const std::string& dest, uint64_t bytes,
                 const std::string& note);
void record_move_back(const std::string& link, const std::string& far, uint64_t bytes,
                      std::optional<uint64_t> entry);
std::string move_note(const std::vector<std::string>& leftovers);

// The parents of the two places, with their ids in `index` when it holds them.
std::vector<TouchedFolder> touched_folders(const std::shared_ptr<ScanState>& index,
                                           const std::string& a, const std::string& b);

// "C:\"-style root text of a path: the root form of the mount that holds it.
std::string drive_root_text(const std::string& path);

}  // namespace kv::move
