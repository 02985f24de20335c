// The current tree copied in short holds of the index lock, for the jobs and commands that read
// all of it: the first hold reads only how large it is, the copy's memory is made ready with no
// lock held, and the copy is made in parts of a few megabytes, one hold each, started again when
// the tree changed between two. What they read then takes no lock at all.
#pragma once
#include <functional>
#include <memory>

#include "app/index_access.h"
#include "core/index/tree.h"

namespace kv {

// A copy of the scan's tree as it stood during the holds that copied it, marks brought up to
// date as every index lock does. The holds carry `label`.
Tree copied_index_tree(ScanState& state, const char* label);
std::shared_ptr<const Tree> copy_index_tree(ScanState& state, const char* label);

// Runs `fn` on such a copy, made at the call and dropped after it: for the steps of a job that
// pass over the whole tree and would otherwise hold the lock throughout.
std::function<void(const std::function<void(const Tree&)>&)> with_copy_of(
    std::shared_ptr<ScanState> scan, const char* label);

}  // namespace kv
