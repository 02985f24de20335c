// Signature checks of downloaded installers: minisign files (public keys and signatures),
// both of the format's signature kinds, verified with Ed25519.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv::update {

// Base64 of the standard alphabet; white space is skipped, the first "=" ends the data and
// the bits of an incomplete last group are dropped. The decoded bytes must be UTF-8 text.
// Failures: "upd.e.sigB64", "upd.e.sigText".
std::expected<std::string, std::string> decode_signature(std::string_view text);

// One key (the base64 text of a minisign public key file) against the base64 signature field.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view key);
// The first key that accepts wins; when none does, the first key's failure is the answer.
std::expected<void, std::string> verify_with_keys(std::string_view data, std::string_view signature,
                                                  const std::vector<std::string>& keys);

// Whether a message reports a fault of the signature itself (not of a built-in key).
bool is_signature_error(std::string_view message);

}  // namespace kv::update
