// The updater's settings fixed when the program is built (cmake/update.cmake): the manifest
// address, the platform keys looked up in the manifest and the trusted signing keys.
#pragma once
#include <string>
#include <vector>

namespace kv::update {

// Empty unless the build names one; then no update is offered without another source.
const char* default_manifest_url();
// The manifest's platform keys, in the order they are looked for.
std::vector<std::string> manifest_platform_keys();
// Base64 texts of minisign public key files, tried in order.
std::vector<std::string> update_public_keys();

}  // namespace kv::update
