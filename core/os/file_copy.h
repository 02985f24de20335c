// Copying files, links and folders with everything a backup tool compares (content with its
// holes, owner, mode, times, extended attributes and ACLs), and comparing two files' bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// Copies one regular file to a new name (refused when something lies there): the data with
// its holes kept, then the extended attributes and ACLs, the owner when `owner` (before the
// mode, which the kernel would otherwise strip of its set-id bits), the mode, and the times
// last. The caller puts the copy on disk (sync_file_system) before it relies on it.
std::expected<void, OsError> copy_file_exact(const std::string& src, const std::string& dst,
                                             bool owner);
// A symbolic link at `dst` with the text of the one at `src` (never followed), its extended
// attributes, its owner when `owner`, and its times.
std::expected<void, OsError> copy_link_exact(const std::string& src, const std::string& dst,
                                             bool owner);
// A new folder at `dst`, private until its own facts are copied after its contents.
std::expected<void, OsError> make_private_dir(const std::string& dst);
// The folder's attributes, owner, mode and times, taken from `src` (after its contents).
std::expected<void, OsError> copy_dir_facts(const std::string& src, const std::string& dst,
                                            bool owner);

// Copies a file with its mode bits, replacing what is at `to`.
std::expected<void, OsError> copy_program(const std::string& from, const std::string& to);
// Makes a file executable by its owner; until then it cannot be run.
std::expected<void, OsError> make_executable(const std::string& path);

// Whether two regular files hold the same bytes, reading only what they hold: the data ranges of
// each side are read and compared, and a range that is a hole on one side must be a hole or
// zeros on the other. `b_from_disk` drops the cached pages of `b` first, so its bytes come from
// the disk rather than from memory. The counts say how much was read of each.
struct ContentCheck {
  bool same = false;
  uint64_t read_a = 0, read_b = 0;
};
std::expected<ContentCheck, OsError> compare_content(const std::string& a, const std::string& b,
                                                     bool b_from_disk);

}  // namespace kv::os
