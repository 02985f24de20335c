// The machine's and its drives' facts for the page.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/frame_json.h"
#include "core/frame/log.h"
#include "core/frame/sys_facts.h"
#include "core/os/volumes.h"

namespace kv {

void register_system_commands() {
  register_handler("system_info",
                   [](const Args&, Ctx&) -> Reply { return ok(system_info_json(system_info())); });
  register_handler(
      "drive_roots",
      [](const Args&, Ctx&) -> Reply { return ok(drive_roots_json(os::list_drive_roots())); },
      RunOn::Blocking);
  // The wait for a hung volume sits on the blocking pool, never on a command worker.
  register_handler(
      "volume_info",
      [](const Args& a, Ctx&) -> Reply {
        const std::string& root = a.text("root");
        auto t0 = std::chrono::steady_clock::now();
        VolumeInfo v = volume_info_with_timeout(root, std::chrono::seconds(2));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        char num[32];
        std::snprintf(num, sizeof num, "%.0f", std::nearbyint(ms));
        log_line("ipc",
                 "volume_info " + root + ": " + num + " ms" + (v.timed_out ? " (timed out)" : ""));
        return ok(volume_info_json(v));
      },
      RunOn::Blocking);
}

}  // namespace kv
