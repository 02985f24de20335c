// The updater's process and file calls: the program's own file and the staging folders. The
// installer and the restart are started by the one child launcher (core/os/spawn.h).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/os/error.h"
// make_private_dir, remove_tree, remove_empty_dir and remove_file are the folder move's.
#include "core/os/move_io.h"

namespace kv::os {

// The running program's file (the counterpart of the module file name).
std::expected<std::string, OsError> program_path();
// The arguments this process was started with, after the program path.
std::vector<std::string> program_arguments();
int current_pid();
// False only when no process of that id exists.
bool process_alive(int pid);

// Creates the folder and its parents as needed; the last one must then be a real folder (not
// a link) owned by this user, private to it.
std::expected<void, OsError> ensure_private_dir(const std::string& path);
std::expected<uint64_t, OsError> file_size(const std::string& path);
// Whether anything of that name exists (links not followed).
bool entry_exists(const std::string& path);
std::expected<std::vector<std::string>, OsError> entry_names(const std::string& dir);
// Copies a file with its mode bits.
std::expected<void, OsError> copy_program(const std::string& from, const std::string& to);
// Makes a file executable by its owner; until then it cannot be run.
std::expected<void, OsError> make_executable(const std::string& path);

}  // namespace kv::os
