// Replacing identical copies of a file by further names of one kept file, so that they take
// the space of one. A copy is replaced only when it is byte for byte the kept file right before
// the switch, lies on the same file system, shares owner, group, permissions and extended
// attributes (ACLs among them) with it (every name of one file shows the same ones), and no
// other program holds either file: a writer would go on writing into the replaced copy, and a
// writer to the kept file would change every merged name. Both files are reached from the scan
// root by descriptor, no link followed and no mount crossed, so a folder swapped for a link
// after the scan is refused. The duplicate's name holds a whole file at every moment: the new
// name is made beside it and renamed over it in one step. The duplicate's dates become the
// kept file's, as every name of one file shows the same dates. For its tests, the step
// "merge:linked" (core/os/test_fault.h) is asked with the duplicate's path between the making of
// the new name and the rename over the duplicate.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/remove/protect.h"

namespace kv::move {

inline constexpr const char* kMergeSuffix = ".kvq-merge";

// One file: its exact bytes for the file calls and its display form for texts.
struct MergePath {
  std::string bytes;
  std::string display;
};

// Whether a new name was made (false: the duplicate already was a name of the kept file), or
// the translated reason why the duplicate was left as it is. Both paths lie below `root`, the
// scan root they are reached from.
std::expected<bool, std::string> merge_one_hardlink(const std::string& root, const MergePath& keep,
                                                    const MergePath& dup,
                                                    const remove::ProtectedRoots& roots,
                                                    const remove::ProtectEnv& env);

// Merges the duplicates in order and answers the number of names made: duplicates that already
// were names of the kept file count for nothing, and when none was made the history is left
// alone. The first failure stops the run; the ones merged before it stay merged and are
// recorded in the history with the one that failed, and the answer names both.
std::expected<uint64_t, std::string> merge_hardlinks_of(const std::string& root,
                                                        const MergePath& keep,
                                                        const std::vector<MergePath>& dups,
                                                        const remove::ProtectEnv& env,
                                                        const std::string& history_file);

// Paths are exact bytes, as the history keeps them.
std::vector<history::HistoryItem> merge_history_items(const std::vector<std::string>& paths,
                                                      uint64_t bytes);
// `failed`, when given, is the duplicate that stopped the run; it is recorded as not done.
void merge_history_note(const MergePath& keep, const std::vector<std::string>& dups, uint64_t bytes,
                        const std::string& history_file, const MergePath* failed = nullptr);

}  // namespace kv::move
