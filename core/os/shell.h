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

namespace kv::os {

struct DesktopCalls {
  // Opens the URI with the user's default application; the error is the desktop's message.
  std::function<std::expected<void, std::string>(const std::string& uri)> launch_default;
  // Asks the running file manager to show the items selected; the error is the bus's message.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& uris)> show_items;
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

// Opens the item with its default program; failure: "err.cantOpen".
std::expected<void, std::string> shell_open(std::string_view path);
// Shows the item selected in the file manager; when no file manager answers on the session
// bus, opens the folder that holds it. Failure: the desktop's own text, untranslated.
std::expected<void, std::string> reveal_in_file_manager(std::string_view path);
// The clipboard write itself, for the thread that owns the window; false when it failed.
bool write_clipboard_text(const std::string& text);

// The system tools the page may ask for ("cleanmgr", "protection", "storagesense") have no
// counterpart here: every kind answers "err.noTool".
std::expected<void, std::string> open_system_tool(std::string_view kind,
                                                  std::optional<std::string_view> drive);
// The program never restarts itself with administrator rights here: "err.noAdmin".
std::expected<void, std::string> restart_elevated(std::optional<std::string_view> scan_path);

}  // namespace kv::os
