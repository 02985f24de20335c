// Shell services shared with other command groups.
#pragma once
#include <expected>
#include <string>

#include "app/state.h"

namespace kv {

// Makes the text the clipboard's content on the window's thread and waits for the outcome.
// Failure: "err.clipWrite" (no display, no window, or the window never took the task).
std::expected<void, std::string> copy_text_to_clipboard(AppState& state, const std::string& text);

}  // namespace kv
