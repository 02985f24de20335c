// Handing items to the desktop: open with the default program, show in the file manager, the
// clipboard, file drags out of the window, and the system's own tools.
//
// The desktop is reached through function objects so that tests can stand in for a file
// manager, a clipboard or a window. Paths are the exact bytes of the file system; they travel
// to the desktop as file URIs, never inside a command string.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"

namespace kv::os {

struct DesktopCalls {
  // Opens the URI with the user's default application; the error carries the desktop's words.
  std::function<std::expected<void, OsError>(const std::string& uri)> launch_default;
  // Asks the running file manager to show the items selected; the error carries the bus's words.
  std::function<std::expected<void, OsError>(const std::vector<std::string>& uris)> show_items;
  // Makes the text the clipboard's content. Runs on the window's thread; false when there is
  // no display or no window to own the clipboard.
  std::function<bool(const std::string& text)> set_clipboard_text;
  // Starts a copy-only file drag of the paths from the window. Runs on the window's thread;
  // the error says why the drag could not start. Unset while there is no window.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& paths)> start_drag;
};

// The process's desktop calls. Opening and revealing go to the real desktop by default; the
// window shell adds the clipboard and the drag once its window exists. Replace members only
// before the first command (or in tests).
DesktopCalls& desktop_calls();
// The real desktop's open and reveal calls (what desktop_calls() starts with).
DesktopCalls real_desktop_calls();

// "file://" URI of an absolute path, every byte outside the unreserved set and "/" escaped,
// so that names with spaces, "%", "#" or bytes that are not UTF-8 survive exactly.
std::string file_uri(std::string_view path);
// The folder that holds the path ("/" for "/" and for items directly under it).
std::string parent_folder(std::string_view path);

// The clipboard write itself, for the thread that owns the window; false when it failed.
bool write_clipboard_text(const std::string& text);

// Starts one of the system's own tools for freeing space ("cleanmgr", "protection",
// "storagesense"). Linux has none of them: every kind is refused as unsupported.
std::expected<void, OsError> start_system_tool(std::string_view kind, char drive_letter);
// Starts the program again with administrator rights, scanning the path when given. Linux
// shows no permission window for it: always refused as unsupported.
std::expected<void, OsError> restart_elevated(std::optional<std::string_view> scan_path);
// Whether a failure above means the platform has no such service at all.
bool is_unsupported(const OsError& e);

}  // namespace kv::os
