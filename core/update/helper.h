// The hand-over copy of the program: it runs the downloaded installer, waits for it and starts
// the program again; and the start-up removal of what earlier updates left behind.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "core/os/error.h"

namespace kv::update {

inline constexpr const char* kHelperSwitch = "--korvantel-update-helper";

// The staging folder, below the user's cache so that the installer may be run from it.
std::string update_dir();

// The helper's command line after the program path.
std::vector<std::string> update_helper_args(const std::string& installer, const std::string& target,
                                            const std::vector<std::string>& args);
// Starts a program of the hand-over (the helper copy, the restarted program) without waiting:
// its own session, this process's standard streams, no other descriptor and no ignored signal.
std::expected<void, os::OsError> start_hand_over(const std::string& program,
                                                 const std::vector<std::string>& args);
// The installer with "/P /UPDATE" in a session of its own, waited for whatever its exit code,
// then the target started with the arguments as start_hand_over does.
std::expected<void, os::OsError> run_update_helper(const std::string& installer,
                                                   const std::string& target,
                                                   const std::vector<std::string>& args);

// Removes the staging folder's entries except the run folders of processes still alive (another
// instance may be downloading), and the folder itself once empty. When a removal fails it is
// tried once more 10 s later on a thread of its own. Never fails.
void update_dir_cleanup();
// The same for a given folder; true when everything removable went at once.
bool clean_update_dir(const std::string& dir);

}  // namespace kv::update
