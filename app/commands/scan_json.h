// The page's JSON of the scanning records: the progress event and the exclusion rules (a row
// of the saved indexes is the file's own header object).
#pragma once
#include "core/frame/json.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/progress.h"

namespace kv {

// The "scan-progress" payload, keys in the event's fixed order.
json scan_progress_json(const ScanProgress& p);
// {"names", "paths", "globs"}.
json exclude_rules_json(const ExcludeRules& rules);
// The answer of "exclude_rules": the stored rules and the presets with their translated labels.
json exclude_rules_answer(const ExcludeRules& rules);

}  // namespace kv
