// Running another program as a child process and finding programs on the search path.
//
// A child is always started from a program path and an argument list, never through a shell,
// so text from the page or from file names can only ever be one argument. It runs in a process
// group of its own, so that a time limit or an output cap ends everything it started, and it is
// reaped before the call returns (or, detached, by a thread of its own). It never inherits a
// descriptor above 2, an ignored SIGPIPE or a blocked signal of this process.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/os/error.h"

namespace kv::os {

struct SpawnRequest {
  std::string program;            // path of the program file; it is never searched for
  std::vector<std::string> args;  // the arguments after the program's own name, each passed whole
  // Bytes written to the child's standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  bool capture_stdout = true;           // else the null device
  bool capture_stderr = false;          // else the null device
  std::optional<std::string> work_dir;  // none: the caller's working folder
  // The child's whole environment as "NAME=value" entries; none: the caller's, unchanged.
  std::optional<std::vector<std::string>> env;
  // Wall-clock limit from the start until the child has exited and its outputs have ended;
  // zero means none. Past it the child's process group is killed.
  std::chrono::milliseconds limit{0};
  // The most bytes kept of each captured stream; one byte more and the group is killed.
  size_t output_cap = size_t{64} << 20;
  // The child's standard streams are this process's own; `input` and the captures are unused.
  bool inherit_streams = false;
  // The child leads a session of its own (and with it its own process group), away from this
  // process's terminal, so that closing the terminal or ending our group cannot reach it.
  bool new_session = false;
  // The call returns once the child runs; a detached thread reaps it. Pipes, the limit and the
  // cap are unused, and the result holds nothing but the start.
  bool detach = false;
};

// How the child came to its end.
enum class SpawnEnd : unsigned char {
  Exited,     // exited by itself; exit_code holds its code
  Signalled,  // a signal ended it (not one of ours); signal holds it
  TimedOut,   // the limit passed; the group was killed
  Capped,     // an output passed the cap; the group was killed
};

struct SpawnResult {
  std::string out;  // standard output as the child wrote it (at most output_cap bytes)
  std::string err;  // standard error, when captured
  SpawnEnd end = SpawnEnd::Exited;
  int exit_code = -1;  // when end is Exited
  int signal = 0;      // when end is Signalled
  bool success() const { return end == SpawnEnd::Exited && exit_code == 0; }
};

// Starts the child, feeds its input, reads its outputs to their end and reaps it. Fails only
// when the child cannot be started (a missing or non-executable program, a missing work
// folder, no pipes left); everything after the start is reported in the result.
std::expected<SpawnResult, OsError> spawn(const SpawnRequest& req);

// Test seam: while non-zero, every limited child gets at most this limit, whatever its caller
// asked, so that a test can see a hung tool ended without waiting its real limit out.
void set_spawn_limit_cap(std::chrono::milliseconds cap);
std::chrono::milliseconds spawn_limit_cap();

// The folders of PATH in order, with empty and relative entries left out (POSIX would read an
// empty entry as the working folder); empty when PATH is not set.
std::vector<std::string> search_folders();
// The program `name` in exactly that folder: a regular file (links followed) that this process
// may execute; none otherwise.
std::optional<std::string> program_in_folder(const std::string& folder, const std::string& name);
// The first program `name` in the PATH folders, by the rule of program_in_folder.
std::optional<std::string> find_in_path(const std::string& name);
// The program by the rule of program_in_folder, taken only when nobody but root and this user
// can change what runs: the file (links followed) owned by root or this user and writable by
// no one else, and likewise every folder above it and above `folder` (a folder with the sticky
// bit may be writable by all, as nobody else may then rename or remove our entries in it). The
// answer is the program's real path, links resolved: that is what is to be run.
std::optional<std::string> trusted_program_in_folder(const std::string& folder,
                                                     const std::string& name);

}  // namespace kv::os
