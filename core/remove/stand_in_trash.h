// The stand-in trash of the end-to-end tests: with the test hook KORVANTEL_TEST_FAKE_RECYCLE
// naming a folder, a batch is renamed into that folder (a pause of
// KORVANTEL_TEST_FAKE_RECYCLE_MS before each item) in place of the desktop's trash, so that a
// test run never fills the real one.
#pragma once
#include <functional>
#include <vector>

#include "core/remove/engine.h"

namespace kv::remove {

using RecycleBatch = std::function<std::vector<RecycleResult>(const std::vector<DeleteItem>&)>;

// Empty unless the hook is set.
RecycleBatch stand_in_trash();

}  // namespace kv::remove
