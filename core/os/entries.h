// Files and folders by path: whether they are there, making folders, renaming without
// replacing, removing, and putting names on disk. Paths are the exact bytes of the file system.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"

namespace kv::os {

// The folder part of a path: "/" for an entry of the root, "." for a bare name.
std::string parent_of(std::string_view path);

// Whether anything of that name exists, links followed or not.
bool exists(const std::string& path, bool follow_links);
// Whether the path names a folder, links followed.
bool is_directory(const std::string& path);
// The size of the file the path names, links followed.
std::expected<uint64_t, OsError> file_size(const std::string& path);
// The names in a folder ("." and ".." left out), in the system's order.
std::expected<std::vector<std::string>, OsError> entry_names(const std::string& dir);
// Entries of a folder (links followed for the folder itself); -1 when it cannot be listed.
int64_t count_entries(const std::string& path);
// Whether this user may create entries in an existing folder.
bool can_write_into(const std::string& dir);

// Creates the folder and every missing one above it.
std::expected<void, OsError> create_directories(const std::string& path);

// What a rename without replacing does on a file system that lacks the flag for it.
enum class WithoutNoReplace : uint8_t {
  CheckThenRename,  // looks, then renames: the window is as small as we can make it
  Refuse,           // fails with the system's answer
};
// Renames a file or folder; fails with "exists" when something lies at `to`.
std::expected<void, OsError> rename_no_replace(
    const std::string& from, const std::string& to,
    WithoutNoReplace fallback = WithoutNoReplace::CheckThenRename);
// What a rename between two open folders does with an entry already at the new name.
enum class AtNewName : uint8_t {
  Refuse,    // fails with "exists"
  Replace,   // takes its place in one step
  Exchange,  // trades places with it in one step, so both stay
};
// Renames by the names in two open folders, with no fallback: a file system that lacks the flag
// for `Refuse` or `Exchange` fails with the system's answer.
std::expected<void, OsError> rename_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to,
                                       AtNewName at_new_name = AtNewName::Refuse);
// Whether a failed rename means that something inside is held open or refused access (the
// data-folder move then tells the user an older copy may still be running).
bool is_in_use_error(const OsError& e);

// Removes the name of a file or link (never a folder).
std::expected<void, OsError> remove_file(const std::string& path);
std::expected<void, OsError> remove_empty_dir(const std::string& path);
// Lets the owner enter and change a folder it owns that lacks those rights.
void grant_owner_access(const std::string& dir);
// Removes a whole tree as os::remove_whole does (core/os/remove.h), reached from the folder that
// holds it: no link followed, no other file system entered. Nothing at the path is no failure;
// else answers the first error, having removed what it could.
std::expected<void, OsError> remove_tree(const std::string& path);

// Puts everything written to the file system of `path` on disk.
std::expected<void, OsError> sync_file_system(const std::string& path);
// Flushes one folder's entries (or a file) to disk.
std::expected<void, OsError> flush_path(const std::string& path);

}  // namespace kv::os
