// What the pictures and videos commands share: the tree access of their jobs and rows, and
// the status command of either kind.
#pragma once
#include <memory>

#include "app/commands/similar_json.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/job_slot.h"
#include "core/media/sim_job.h"

namespace kv {

// Runs a function on the scan's tree under the index lock of the given label.
media::WithTree with_tree_of(std::shared_ptr<ScanState> scan, const char* label);

// The status command of a pictures or videos slot: null without a job of the current scan;
// the grouping and the rows are built on the calling (blocking) thread.
template <class Item>
Reply sim_kind_status(Ctx& c, JobSlot<media::SimItemsJob<Item>>& slot, uint32_t threshold,
                      const media::SimGrouper<Item>& group) {
  auto cur = current_index(c.state);
  if (!cur) return fail(cur.error());
  std::shared_ptr<media::SimItemsJob<Item>> job = slot.current();
  if (!job || job->generation != cur->generation) return ok_null();
  return ok(sim_status_to_json(
      media::sim_job_status(*job, threshold, group, with_tree_of(cur->state, "sim_rows"))));
}

}  // namespace kv
