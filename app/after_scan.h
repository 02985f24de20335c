// What follows a finished scan: the scan is saved as the index file of its root, with the
// previous file's figures in its header. It stands above the scan, the suggestions and the
// views, whose work it joins; the scan thread is handed it as its `AfterScan`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/scan/scan_state.h"

namespace kv {

// Saves the state's tree under `index_folder`, adds its snapshot to the scan history beside that
// folder and compares it with the previous index of the root into the comparison slot; then it
// waits for the really-freed job of the cleanup suggestions over a copy of the tree, whose figure
// replaces the header's reclaimable bytes (the rules' own sum until then). A scan
// that was cancelled or replaced by a newer one is not saved, and a scan never overwrites the file
// that a newer scan of the same root has already written. Failures are logged; none reaches the
// caller. A file-table scan (`ignores_cancel`) is saved after the user's cancel too, and stops
// only when it was replaced.
void after_scan(const std::shared_ptr<ScanState>& state, uint64_t scan_id,
                const std::string& index_folder,
                std::optional<std::pair<uint64_t, int64_t>> usn = std::nullopt,
                bool ignores_cancel = false);

}  // namespace kv
