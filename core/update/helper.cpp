#include "core/update/helper.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "core/os/entries.h"
#include "core/os/paths.h"
#include "core/os/procs.h"
#include "core/os/spawn.h"

namespace kv::update {
namespace {

// The pid of a run folder "<pid>-<nanoseconds>-<attempt>", or 0 for any other name.
int run_folder_pid(const std::string& name) {
  size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0) return 0;
  int pid = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || p != name.data() + dash) return 0;
  return pid;
}

}  // namespace

std::string update_dir() {
  std::string base = os::cache_base();
  // Without a home there is no private place to stage in; never fall back to a shared one.
  return base.empty() ? std::string() : base + "/Korvantel/Korvantel-update";
}

std::vector<std::string> update_helper_args(const std::string& installer, const std::string& target,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> out{kHelperSwitch, installer, target, "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::expected<void, os::OsError> start_hand_over(const std::string& program,
                                                 const std::vector<std::string>& args) {
  os::SpawnRequest req;
  req.program = program;
  req.args = args;
  req.inherit_streams = true;
  req.new_session = true;
  req.detach = true;
  if (auto started = os::spawn(req); !started) return std::unexpected(started.error());
  return {};
}

std::expected<void, os::OsError> run_update_helper(const std::string& installer,
                                                   const std::string& target,
                                                   const std::vector<std::string>& args) {
  // The installer's exit code is not looked at: the program is started again whatever it says.
  os::SpawnRequest req;
  req.program = installer;
  req.args = {"/P", "/UPDATE"};
  req.inherit_streams = true;
  req.new_session = true;
  if (auto ran = os::spawn(req); !ran) return std::unexpected(ran.error());
  return start_hand_over(target, args);
}

bool clean_update_dir(const std::string& dir) {
  if (dir.empty() || !os::exists(dir, false)) return true;
  auto names = os::entry_names(dir);
  if (!names) return os::remove_tree(dir).has_value();
  bool all = true;
  bool kept = false;
  int self = os::current_pid();
  for (const auto& n : *names) {
    int pid = run_folder_pid(n);
    // Our own id on an old folder belonged to an earlier process that is gone.
    if (pid != 0 && pid != self && os::process_alive(pid)) {
      kept = true;
      continue;
    }
    if (!os::remove_tree(dir + "/" + n)) all = false;
  }
  if (!kept && all && !os::remove_empty_dir(dir)) all = false;
  return all;
}

void update_dir_cleanup() {
  std::string dir = update_dir();
  if (dir.empty() || !os::exists(dir, false)) return;
  if (clean_update_dir(dir)) return;
  std::thread([dir] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    (void)clean_update_dir(dir);
  }).detach();
}

}  // namespace kv::update
