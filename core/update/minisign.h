// Signature checks of downloaded installers: minisign files (public keys and signatures) with
// the prehashed signature kind alone, verified with Ed25519 over the BLAKE2b-512 of the file,
// and the release the signed trusted comment names.
#pragma once
#include <sodium.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv::update {

// Base64 of the standard alphabet; white space is skipped, the first "=" ends the data and
// the bits of an incomplete last group are dropped. The decoded bytes must be UTF-8 text.
// Failures: "upd.e.sigB64", "upd.e.sigText".
std::expected<std::string, std::string> decode_signature(std::string_view text);

// What a prehashed signature signs: the BLAKE2b-512 of the file, taken piece by piece so that
// an installer is never held in memory whole.
using Prehash = std::array<unsigned char, 64>;
class Prehasher {
 public:
  Prehasher();
  void update(std::string_view bytes);
  Prehash finish();

 private:
  crypto_generichash_state state_;
};
Prehash prehash(std::string_view bytes);

// The release a signature's trusted comment names, made by packaging/sign-release: fields
// "key:value" apart by tabs or blanks, "version" and "file" each given once (others, such as
// minisign's own "timestamp", are not looked at).
struct SignedRelease {
  std::string version;
  std::string file;
};

// One key (the base64 text of a minisign public key file) against the base64 signature field.
// Failures: the decoding faults above, "upd.e.pubkey", "upd.e.sigFormat", "upd.e.sigLegacy" (a
// signature over the file itself), "upd.e.sigKey" (signed with another key), "upd.e.sigBad",
// "upd.e.sigRelease" (no version and file named).
std::expected<SignedRelease, std::string> verify_signature(const Prehash& file,
                                                           std::string_view signature,
                                                           std::string_view key);
// The key whose id the signature carries decides; when no built-in key has it, "upd.e.sigKey"
// (or "upd.e.pubkey" when a key that cannot be read might have been it).
std::expected<SignedRelease, std::string> verify_with_keys(const Prehash& file,
                                                           std::string_view signature,
                                                           const std::vector<std::string>& keys);

// Whether a message reports a fault of the signature itself (not of a built-in key).
bool is_signature_error(std::string_view message);

}  // namespace kv::update
