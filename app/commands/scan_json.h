// The page's JSON of the scanning records: the progress event, the rows of the saved indexes
// and the exclusion rules.
#pragma once
#include "core/frame/json.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/progress.h"

namespace kv {

// The "scan-progress" payload, keys in the event's fixed order.
json scan_progress_json(const ScanProgress& p);
// One row of "saved_indexes": the file's header keys, in the file's order.
json saved_index_json(const IndexHeader& h);
// {"names", "paths", "globs"}.
json exclude_rules_json(const ExcludeRules& rules);
// The answer of "exclude_rules": the stored rules and the presets with their translated labels.
json exclude_rules_answer(const ExcludeRules& rules);

}  // namespace kv
