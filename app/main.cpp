// The program: start-up, then the window until it closes.
#include <string>

#include "app/commands/commands.h"
#include "app/shell/assets.h"
#include "app/shell/window.h"
#include "app/startup.h"
#include "app/state.h"
#include "core/os/paths.h"
#include "core/update/helper.h"

int main(int argc, char** argv) {
  kv::StartupResult start = kv::run_startup(argc, argv);
  if (start.update_helper) {
    // Nobody is there to read a failure: the next normal start cleans up after it.
    const auto& h = *start.update_helper;
    (void)kv::update::run_update_helper(h.installer, h.program, h.args);
    return 0;
  }

  // Never destroyed: jobs on detached threads may still use it while the process ends.
  auto* state = new kv::AppState();
  state->options = start.options;
  kv::start_move_recovery(*state);

  kv::shell::ShellOptions opts;
  opts.assets = kv::shell::page_assets();
  opts.data_dir = start.data_dir;
  opts.data_dir_overridden = start.data_dir_overridden;
  opts.cache_base = kv::os::cache_base();
#ifdef KV_PAGE_DEV_SERVER
  opts.dev_server = KV_PAGE_DEV_SERVER;
#endif
  int code = kv::shell::run_window_shell(*state, opts);
  kv::shell::exit_process(code);
}
