// Running processes and the system tables about them.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/os/error.h"

namespace kv::os {

// The swap files in use (Linux: the file entries of /proc/swaps, partitions left out).
std::vector<std::string> swap_files();

// Processes that hold the file: open on a descriptor, as their working or root folder, as
// their program, or mapped into memory. The file is known by its identity (device and inode),
// not its name. Only the processes this user may inspect are seen.
std::vector<int> holder_pids(const std::string& path);
// The names of those programs (the program file's name, else the process's own name), each
// once, at most 16.
std::vector<std::string> holders(const std::string& path);
// Which of the files and folders (device, inode) another process holds, in the same ways; this
// process is left out.
std::vector<std::pair<uint64_t, uint64_t>> held_ids(
    const std::vector<std::pair<uint64_t, uint64_t>>& ids);

// The program names of the running processes this user may inspect: the file name of each
// one's program, else the process's own name, lower-cased, in no particular order.
std::vector<std::string> running_processes();

// This process: its program file (the counterpart of the module file name), the arguments it
// was started with after the program path, its id, and whether it runs as the superuser.
std::expected<std::string, OsError> program_path();
std::vector<std::string> program_arguments();
int current_pid();
bool running_as_root();
// False only when no process of that id exists.
bool process_alive(int pid);

}  // namespace kv::os
