// Deleting an item for good, reached from a folder the caller trusts (the scan root) without
// following any link below it. Links go as links, another file system mounted inside is never
// entered or removed, and flags that forbid a removal are never cleared. Whether the item is
// gone is decided by asking for it afterwards: only "no such entry" counts.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::os {

struct RemoveHooks {
  const std::atomic<bool>* stop = nullptr;
  std::function<void(uint64_t bytes)> on_file_deleted;
  std::function<void(uint64_t listed)> on_listing;
  // Tests only: called after a folder was listed, before anything in it is removed (its path
  // relative to the base), and asked before each system call for an error to fake instead
  // ("unlink", "rmdir", "stat"; 0 for none).
  std::function<void(const std::string& rel)> after_listing;
  std::function<int(std::string_view call, const std::string& rel)> inject;
};

struct RemoveResult {
  bool gone = false;                      // the item no longer exists
  std::optional<std::string> first_left;  // the first file (or the item) that stayed
  int first_left_error = 0;               // the error of its removal (0 when none was reported)
  uint64_t files_deleted = 0;
  uint64_t bytes_deleted = 0;
  uint64_t bytes_freed = 0;  // only files whose every name went in this call
  uint64_t files_left = 0;
  uint64_t bytes_left = 0;
  bool stopped = false;
  bool reached = true;  // false when the item could not be reached without following a link
};

// `base` is an absolute folder path; `rel` the item's path below it ("a/b/c").
RemoveResult remove_permanently(const std::string& base, const std::string& rel,
                                const RemoveHooks& hooks);

}  // namespace kv::os
