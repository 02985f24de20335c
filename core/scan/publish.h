// Handing a finished tree to its scan state: what every way of making a tree (the walk, the
// file table, an opened index file) does last.
#pragma once
#include <cstdint>

#include "core/index/tree.h"
#include "core/scan/scan_state.h"

namespace kv {

// Finalizes the tree when needed, stores its totals and elapsed time into the scan state,
// swaps it in under the state's lock and sets the done flag last.
void publish_tree(ScanState& state, Tree&& tree, double seconds);

// Elapsed seconds as whole microseconds, truncated, clamped to the u64 range.
uint64_t elapsed_micros(double seconds);

}  // namespace kv
