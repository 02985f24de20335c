// The start of the program up to the window: update-helper detection, the language, the data
// folder and its move, the environment switches, the start-up log lines and the launch
// options. Runs on the main thread before any other thread exists, because it sets
// environment variables.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/launch_options.h"

namespace kv {

// What the update helper is asked to do: run the installer, then start the program again with
// the given arguments.
struct UpdateHelperCall {
  std::string installer;
  std::string program;
  std::vector<std::string> args;
};
// The helper call when the arguments (after the program's path) ask for the helper mode: at
// least four, the first the helper switch and the fourth "--".
std::optional<UpdateHelperCall> update_helper_request(const std::vector<std::string>& args);

// Sets the process's own variables from the switches and the data-folder override:
// KORVANTEL_DATA_DIR from --data-dir (and from the second override variable),
// WEBVIEW2_USER_DATA_FOLDER and the "webview" subfolder under an override, and
// KV_MARLHOFT_NO_FFMPEG from --no-ffmpeg. Returns the override in force, if any.
std::optional<std::string> apply_startup_environment(const std::vector<std::string>& args);

struct StartupResult {
  // When set, the process is only the update helper: nothing else was done and no window
  // may open; the caller hands this to the updater and exits with code 0.
  std::optional<UpdateHelperCall> update_helper;
  LaunchOptions options;
  std::string data_dir;              // the data folder in force
  bool data_dir_overridden = false;  // then the web view keeps its data in <data>/webview
  std::string webview_dir;           // <data>/webview under an override, else ""
  uint64_t start_delay_ms = 0;       // from process creation to the start of run_startup
};

// Everything before the window shell is built, in the fixed order, ending with the
// "[startup] builder" line.
StartupResult run_startup(int argc, char** argv);
StartupResult run_startup(const std::vector<std::string>& args);

}  // namespace kv
