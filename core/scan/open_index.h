// A finished scan state made from a saved index, as opening it installs it.
#pragma once
#include <memory>
#include <string>

#include "core/scan/scan_state.h"

namespace kv {

// The state holds the tree, is done from the start, and counts the tree's excluded folders.
std::shared_ptr<ScanState> scan_state_from_index(std::string root, Tree&& tree, double elapsed_ms);

}  // namespace kv
