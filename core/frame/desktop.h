// The desktop services as the commands use them: each failure is one translated text, with
// the desktop's own words only as the {e} of a catalogue message.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Opens the item with its default program; failure: "err.cantOpen".
std::expected<void, std::string> shell_open(std::string_view path);
// Shows the item selected in the file manager; when no file manager answers on the session
// bus, opens the folder that holds it. Failure: "err.cantReveal" with the desktop's words.
std::expected<void, std::string> reveal_in_file_manager(std::string_view path);
// One of the system's tools for freeing space; failure: "err.noTool" for a kind the system does
// not have, else "err.openSettings".
std::expected<void, std::string> open_system_tool(std::string_view kind,
                                                  std::optional<std::string_view> drive);
// Starts the program again with administrator rights; failure: "err.noAdmin".
std::expected<void, std::string> restart_as_admin(std::optional<std::string_view> scan_path);

}  // namespace kv
