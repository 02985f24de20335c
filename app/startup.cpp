/*
 * Turns the command line into a StartupResult before any window exists. The argc/argv overload of
 * run_startup strips the program path and passes the rest to the other one, which either returns
 * early with a helper call or writes the switches into the process environment, then moves and
 * cleans up data and parses the launch options. The environment carries the overrides from one
 * step to the next, so the order matters.
 */
#include "app/startup.h"

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/entries.h"
#include "core/os/paths.h"
#include "core/os/sys.h"
#include "core/update/helper.h"

namespace kv {
namespace {
constexpr const char* kHelperSwitch = "--korvantel-update-helper";
}

std::optional<UpdateHelperCall> update_helper_request(const std::vector<std::string>& args) {
  // The size test comes first because it guards the indexing. Exactly four arguments still match
  // and give an empty argument list.
  if (args.size() < 4 || args[0] != kHelperSwitch || args[3] != "--") return std::nullopt;
  return UpdateHelperCall{args[1], args[2], std::vector<std::string>(args.begin() + 4, args.end())};
}

std::optional<std::string> apply_startup_environment(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      // A trailing --data-dir without a value sets nothing, and the break makes the first
      // occurrence win.
      if (i + 1 < args.size()) os::set_env("KORVANTEL_DATA_DIR", args[i + 1]);
      break;
    }
  }
  auto over = data_dir_override();
  if (over) {
    std::string webview = *over + "/webview";
    (void)os::create_directories(webview);  // the web view copes without it
    // An override that came from the second variable is visible under the first name too.
    os::set_env("KORVANTEL_DATA_DIR", *over);
    os::set_env("WEBVIEW2_USER_DATA_FOLDER", webview);
  }
  for (const auto& a : args) {
    if (a == "--no-ffmpeg") {
      os::set_env("KV_MARLHOFT_NO_FFMPEG", "1");
      break;
    }
  }
  return over;
}

StartupResult run_startup(const std::vector<std::string>& args) {
  log_origin_init();
  os::ensure_standard_streams();
  StartupResult r;
  // An unknown process age counts as 0 ms.
  r.start_delay_ms = os::process_age_ms().value_or(0);

  if (auto helper = update_helper_request(args)) {
    r.update_helper = std::move(helper);
    return r;
  }

  set_current_language(system_ui_lang());
  auto over = apply_startup_environment(args);
  migrate_data_dir_at_startup();
  update::update_dir_cleanup();

  log_line("startup", "main entered " + std::to_string(r.start_delay_ms) +
                          " ms after process creation (log times count from main)");
  r.data_dir = data_dir();
  r.data_dir_overridden = over.has_value();
  if (over) r.webview_dir = *over + "/webview";
  // Only the log gets the lossy text; r.data_dir keeps its original bytes.
  log_line("data", lossy_utf8(r.data_dir));
  r.options = parse_launch_options(args);
  log_line("startup", "builder");
  return r;
}

StartupResult run_startup(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_startup(args);
}

}  // namespace kv
