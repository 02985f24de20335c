// Where the program keeps things, and the few environment and path operations that start-up
// and the data folder need.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// The value of an environment variable; none when it is not set (an empty value is returned
// as an empty text).
std::optional<std::string> env_value(const char* name);
// Sets a variable of this process. Only safe before the first thread starts.
void set_env(const char* name, const std::string& value);

// The user's home folder: HOME when set and not empty, else the account's home; "" when
// neither is known.
std::string home_dir();
// The folder that holds the user's application data, below which the data folder lives:
// XDG_DATA_HOME when absolute, else ~/.local/share, else the temporary folder. Never relative.
std::string data_base();
// The user's cache base, below which caches that may be thrown away live: XDG_CACHE_HOME when
// absolute, else ~/.cache; "" when no home is known.
std::string cache_base();
// The user's temporary folder (TMPDIR, else /tmp).
std::string temp_dir();
// The folder of the running program.
std::string program_dir();

// Existence with links followed.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates the folder and any missing parents.
std::expected<void, OsError> create_directories(const std::string& path);
// Renames a file or folder without replacing anything at the destination.
std::expected<void, OsError> rename_no_replace(const std::string& from, const std::string& to);
// Whether a failed rename means that something inside is held open or refused access (the
// data-folder move then tells the user an older copy may still be running).
bool is_in_use_error(const OsError& e);

}  // namespace kv::os
