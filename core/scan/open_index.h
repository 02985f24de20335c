// Opening a saved index as the current one: its file read back into a finished scan state.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "core/scan/scan_origin.h"
#include "core/scan/scan_state.h"

namespace kv {

// The state holds the tree, is done from the start, and counts the tree's excluded folders.
std::shared_ptr<ScanState> scan_state_from_index(std::string root, Tree&& tree, double elapsed_ms);

struct OpenedIndex {
  std::shared_ptr<ScanState> state;  // its root is the root the file's header names
  ScanOrigin origin;                 // mode "saved", with the file's scan time
};
// Reads the root's file from the index folder; fails with "err.openLast" around the reason.
std::expected<OpenedIndex, std::string> open_saved_index(const std::string& index_folder,
                                                         const std::string& root);

}  // namespace kv
