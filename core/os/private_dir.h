// The user's private folder for temporary work that others must not read or plant files in.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/os/error.h"

namespace kv::os {

// <base>/Korvantel/<name>, made with mode 0700 when missing. The base is XDG_RUNTIME_DIR when it
// is absolute, owned by this user and mode 0700, else the cache base. Fails when a part is not a
// real folder owned by this user.
std::expected<std::string, OsError> private_work_dir(std::string_view name);

// Creates the folder and its parents as needed; the last one must then be a real folder (not
// a link) owned by this user, private to it.
std::expected<void, OsError> ensure_private_dir(const std::string& path);

}  // namespace kv::os
