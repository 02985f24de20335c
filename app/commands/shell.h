// Shell services shared with other command groups.
#pragma once
#include <expected>
#include <string>

#include "app/state.h"
#include "core/index/tree.h"

namespace kv {

enum class PathForm { Exact, Display };

// The full path of a node of the current index, live or removed: its exact bytes for the
// desktop's and the file system's calls, or the display text that the user sees and copies.
// Failure: "err.notScanned" without an index, "err.noNode" for an id beyond the tree.
std::expected<std::string, std::string> path_of(AppState& state, NodeId id, PathForm form);

// Makes the text the clipboard's content on the window's thread and waits for the outcome.
// Failure: "err.clipWrite" (no display, no window, or the window never took the task).
std::expected<void, std::string> copy_text_to_clipboard(AppState& state, const std::string& text);

}  // namespace kv
