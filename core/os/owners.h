// Who owns a file: the owner's key (the uid in decimal on Linux, the SID text on Windows) and
// the account name behind it.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// The key of the file's owner; a link is asked about itself and an automount is not triggered.
std::expected<std::string, OsError> owner_key_of(const std::string& path);
// The account's name for an owner key, or none when the system knows no such account.
std::optional<std::string> account_name_of(const std::string& key);

}  // namespace kv::os
