// The window shell: one GTK window "main" holding a WebKit view that shows the page built into
// the program, carries the page's commands to the dispatcher and the core's events to the page.
#pragma once
#include <functional>
#include <span>
#include <string>

#include "app/shell/assets.h"
#include "app/state.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kv::shell {

struct ShellOptions {
  std::span<const AssetEntry> assets;
  // The data folder in force; the view keeps its own data (local storage) in "webview" below it.
  std::string data_dir;
  bool data_dir_overridden = false;
  // The user's cache base ($XDG_CACHE_HOME); the view's cache goes below it unless overridden.
  std::string cache_base;
  // Development builds show the page from its development server instead (for example
  // "http://localhost:1420/"); that origin may then call the core too. Empty: the built-in page.
  std::string dev_server;
  // Called on the window's thread after every finished page load.
  std::function<void(WebKitWebView*)> on_page_finished;
};

// Builds the window and runs the event loop until the window closes. Fills state.host and the
// desktop's clipboard and drag calls first. Returns the loop's exit code.
int run_window_shell(AppState& state, const ShellOptions& opts);

// Ends the process after the loop: hands the clipboard's text to the clipboard manager, flushes
// the log and exits without static destructors, which would race threads still running jobs.
[[noreturn]] void exit_process(int code);

}  // namespace kv::shell
