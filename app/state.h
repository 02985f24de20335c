// AppState: the one shared record of the application, handed to every command.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host.h"
#include "core/advice/damaged_job.h"
#include "core/advice/suggestions_cache.h"
#include "core/dupes/dup_folders_job.h"
#include "core/dupes/dupes_job.h"
#include "core/dupes/similar_folders.h"
#include "core/frame/job_slot.h"
#include "core/frame/launch_options.h"
#include "core/index/child_order.h"
#include "core/media/sim_job.h"
#include "core/move/compress.h"
#include "core/move/move_job.h"
#include "core/scan/scan_origin.h"
#include "core/views/owners.h"

namespace kv {

struct ScanState;  // core/scan/scan_state.h

struct AppState {
  LaunchOptions options;
  Host host;

  // Index slot: the current scan and its generation. Never held while an index lock is taken.
  std::mutex index_mutex;
  std::shared_ptr<ScanState> index;
  uint64_t index_generation = 0;

  // Scan-origin slot: how the index of `origin_scan_id` came about.
  std::mutex origin_mutex;
  uint64_t origin_scan_id = 0;
  std::optional<ScanOrigin> origin;

  std::atomic<uint64_t> generation_counter{0};

  // The sorted children of the last listing; taken inside the index lock.
  ChildOrderCache child_order;

  // The cleanup suggestions of the current tree; taken inside the index lock.
  SuggestionsCache suggestions;

  // One slot per long job kind: starting a job replaces (and cancels) the one in its slot.
  JobSlot<DamagedCheckJob> damaged_check;
  JobSlot<OwnersJob> owners;
  JobSlot<DupesJob> dupes;
  JobSlot<DupFoldersJob> dup_folders;
  JobSlot<SimJob> sim_folders;
  JobSlot<media::SimImagesJob> sim_images;
  JobSlot<media::SimVideosJob> sim_videos;
  move::MoveSlot move;  // the move and the move back: one at a time
  JobSlot<move::CompressJob> compress;
};

}  // namespace kv
