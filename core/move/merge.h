// Replacing identical copies of a file by further names of one kept file, so that they take
// the space of one. A copy is replaced only when it is byte for byte the kept file right before
// the switch, lies on the same file system, and shares owner, group and permissions with it
// (every name of one file shows the same ones). The duplicate's name holds a whole file at
// every moment: the new name is made beside it and renamed over it in one step.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/remove/history.h"
#include "core/remove/protect.h"

namespace kv::move {

inline constexpr const char* kMergeSuffix = ".kvq-merge";

// One file: its exact bytes for the file calls and its display form for texts.
struct MergePath {
  std::string bytes;
  std::string display;
};

struct MergeOptions {
  // Called between the making of the new name and the rename over the duplicate.
  std::function<void()> after_link;
};

// Nothing, or the translated reason why the duplicate was left as it is (or, when only the
// removal of a leftover failed, the system's text).
std::expected<void, std::string> merge_one_hardlink(const MergePath& keep, const MergePath& dup,
                                                    const remove::ProtectedRoots& roots,
                                                    const remove::ProtectEnv& env,
                                                    const MergeOptions& options = {});

// Merges the duplicates in order and stops at the first failure, whose text it answers; the
// ones merged before it stay merged. When all are merged, logs and records the merge in the
// history at `history_file` and answers their number.
std::expected<uint64_t, std::string> merge_hardlinks_of(const MergePath& keep,
                                                        const std::vector<MergePath>& dups,
                                                        const remove::ProtectEnv& env,
                                                        const std::string& history_file,
                                                        const MergeOptions& options = {});

std::vector<remove::HistoryItem> merge_history_items(const std::vector<std::string>& paths,
                                                     uint64_t bytes);
void merge_history_note(const std::string& keep, const std::vector<std::string>& dups,
                        uint64_t bytes, const std::string& history_file);

}  // namespace kv::move
