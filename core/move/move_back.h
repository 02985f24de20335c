// Moving a moved folder back: the far copy is copied next to the link on the old drive,
// checked, put in place of the link, and only then deleted, keeping in it whatever was added
// or changed after it was listed. Only links this program made are taken: a link named by a
// "move" record that is not undone and still points at that record's target.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/history.h"
#include "core/index/tree.h"
#include "core/move/move_engine.h"

namespace kv::move {

// The "move" record of the link: the one with the id when given, else the newest that is not
// undone and whose first item is the link (exact bytes); it must still name the far copy as
// its target when `far` is given. A record of an earlier version that holds only the display
// form of a name that is not UTF-8 stands for the link only when nothing on disk reads like the
// link; when something does, there is no answer and `alike` is set.
std::optional<size_t> find_move_entry(const std::vector<history::HistoryEntry>& entries,
                                      const std::string& link, std::optional<uint64_t> id,
                                      const std::optional<std::string>& far, bool* alike = nullptr);

// Whether no other entry on disk reads like `path` (names that differ only in bytes that are
// not UTF-8 look alike).
bool reads_unlike_any_other(const std::string& path);

// The exact paths of the live items of the index whose display path is `display`, at most two:
// when there are two, a guess could take the wrong one.
std::vector<std::string> display_matches(const Tree& tree, std::string_view display);

std::expected<MoveOutcome, std::string> move_back(const std::string& link, MoveProgress& progress,
                                                  std::optional<uint64_t> entry);

}  // namespace kv::move
