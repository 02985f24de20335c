// Where the program keeps things, and the few environment and path operations that start-up
// and the data folder need.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/os/entries.h"  // create_directories, for the callers of the data folder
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

}  // namespace kv::os
