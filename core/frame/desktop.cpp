/*
 * Passes each request to the os layer, logs the desktop's own error and returns a translated text
 * in its place. shell_open and reveal_in_file_manager use the table from os::desktop_calls(),
 * whose entries may be empty and are tested before use; the other two call os functions directly.
 * Nothing is kept between calls.
 */
#include "core/frame/desktop.h"

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/shell.h"

namespace kv {

std::expected<void, std::string> shell_open(std::string_view path) {
  auto& d = os::desktop_calls();
  if (!d.launch_default) {
    log_line("shell", "open failed: no default application service");
    return std::unexpected(translate("err.cantOpen"));
  }
  auto r = d.launch_default(os::file_uri(path));
  if (r) return {};
  log_line("shell", "open failed: " + r.error().text);
  return std::unexpected(translate("err.cantOpen"));
}

std::expected<void, std::string> reveal_in_file_manager(std::string_view path) {
  auto& d = os::desktop_calls();
  // An empty entry goes straight to the folder, without a log line.
  if (d.show_items) {
    auto shown = d.show_items({os::file_uri(path)});
    if (shown) return {};
    log_line("shell", "file manager did not answer (" + shown.error().text +
                          "); opening the folder instead");
  }
  // Stands only when there is no launcher; a launcher that fails puts its own error here, so the
  // message names the last step tried.
  std::string why = "no default application service";
  if (d.launch_default) {
    auto opened = d.launch_default(os::file_uri(os::parent_folder(path)));
    if (opened) return {};
    why = opened.error().text;
  }
  log_line("shell", "reveal failed: " + why);
  return std::unexpected(translate("err.cantReveal", {{"e", why}}));
}

std::expected<void, std::string> open_system_tool(std::string_view kind,
                                                  std::optional<std::string_view> drive) {
  // The first byte of the drive when it is a whole character, else C.
  char letter = 'C';
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the test.
  if (drive && !drive->empty() && static_cast<unsigned char>(drive->front()) < 0x80)
    letter = drive->front();
  auto started = os::start_system_tool(kind, letter);
  if (started) return {};
  if (os::is_unsupported(started.error())) return std::unexpected(translate("err.noTool"));
  log_line("system-tool", "start failed: " + started.error().text);
  return std::unexpected(translate("err.openSettings"));
}

std::expected<void, std::string> restart_as_admin(std::optional<std::string_view> scan_path) {
  auto restarted = os::restart_elevated(scan_path);
  if (restarted) return {};
  // Both cases give the caller the same text; the log alone records a real failure.
  if (!os::is_unsupported(restarted.error()))
    log_line("shell", "elevated restart failed: " + restarted.error().text);
  return std::unexpected(translate("err.noAdmin"));
}

}  // namespace kv
