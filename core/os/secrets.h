// Sealing of the user's small secrets (API keys) with a per-user master key. The master key lives
// in the desktop's secret store when one answers on the session bus; otherwise in a file that
// only the user can read, which protects by file permission alone.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/os/error.h"

namespace kv::os {

enum class KeyHome {
  SecretService,  // the desktop's keyring
  File,           // a 0600 file in the user's configuration folder
};

// Encrypts and authenticates the text with the master key, making that key on first use.
std::expected<std::string, std::string> seal_secret(std::string_view plain);
// The text sealed in the blob; none when no master key of this user opens it.
std::optional<std::string> open_secret(std::string_view blob);
// Where a seal made now would keep its master key.
KeyHome master_key_home();
// Overwrites the text's bytes before it is released.
void wipe_secret(std::string& s);

}  // namespace kv::os
