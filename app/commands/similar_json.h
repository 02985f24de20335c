// The page's JSON of the similar-pictures and similar-videos status.
#pragma once
#include <optional>
#include <string>

#include "core/frame/json.h"
#include "core/media/sim_job.h"

namespace kv {

json sim_result_to_json(const std::optional<media::SimResult>& result);
// The whole answer of a status command: the status object, or null when there is none.
json sim_status_to_json(const std::optional<media::SimStatus>& status);

}  // namespace kv
