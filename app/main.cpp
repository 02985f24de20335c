// The program: start-up, then the window until it closes.
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/window.h"
#include "app/state.h"
#include "core/frame/data_dir.h"
#include "core/frame/launch_options.h"
#include "core/frame/log.h"
#include "core/os/paths.h"

namespace {

// The user's cache base: XDG_CACHE_HOME when absolute, else ~/.cache.
std::string cache_base() {
  auto v = kv::os::env_value("XDG_CACHE_HOME");
  if (v && !v->empty() && v->front() == '/') return *v;
  std::string home = kv::os::home_dir();
  return home.empty() ? std::string() : home + "/.cache";
}

}  // namespace

int main(int argc, char** argv) {
  kv::log_origin_init();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  static kv::AppState* state = new kv::AppState();  // never destroyed: jobs may outlive the window
  state->options = kv::parse_launch_options(args);

  kv::shell::ShellOptions opts;
  opts.assets = kv::shell::page_assets();
  opts.data_dir = kv::data_dir();
  opts.data_dir_overridden = kv::data_dir_override().has_value();
  opts.cache_base = cache_base();
  int code = kv::shell::run_window_shell(*state, opts);
  kv::shell::exit_process(code);
}
