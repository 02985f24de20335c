/*
 * Builds a batch function that renames items into a test folder, reporting one result per item.
 */
#include "core/remove/stand_in_trash.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/frame/test_hooks.h"
#include "core/os/entries.h"
#include "core/os/paths.h"
#include "core/os/procs.h"
#include "core/os/remove.h"

namespace kv::remove {

RecycleBatch stand_in_trash() {
  auto folder = test_hook("KORVANTEL_TEST_FAKE_RECYCLE");
  if (!folder) return {};
  const uint64_t ms = test_hook_millis("KORVANTEL_TEST_FAKE_RECYCLE_MS", false).value_or(0);
  // The folder and the pause are copied in, so later changes to the hooks do not affect a function
  // already handed out.
  return [folder = *folder, ms](const std::vector<DeleteItem>& items) {
    std::vector<RecycleResult> out(items.size());
    (void)os::create_directories(folder);
    for (size_t k = 0; k < items.size(); ++k) {
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      const std::string& path = items[k].path;
      const std::string name = path.substr(path.find_last_of('/') + 1);
      // The process id and the place in the batch keep equal names apart: "a.txt" at places 0 and
      // 1 in process 812 becomes "812-0-a.txt" and "812-1-a.txt".
      std::string to =
          folder + "/" + std::to_string(os::current_pid()) + "-" + std::to_string(k) + "-" + name;
      if (auto r = os::rename_no_replace(path, to); !r) out[k].error = r.error().code;
    }
    return out;
  };
}

}  // namespace kv::remove
