/*
 * Checks that a minisign signature fits a file's hash and returns the release its trusted comment
 * names. Keys and signatures both arrive as the base64 text of a whole minisign file, which is
 * decoded, split into lines and parsed into fixed-size fields; the key id found in both then pairs
 * them. The comment's fields are read only after both signatures in the file have held, so a
 * returned release is a signed one.
 */
#include "core/update/minisign.h"

#include <sodium.h>

#include <array>
#include <optional>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"

namespace kv::update {
namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_b64_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Collects 6 bits per character and emits a byte once 8 are there. In "TWE=" the second character
// makes 12 bits and gives "M" (4 left), the third makes 10 and gives "a" (2 left, dropped). Bits
// shifted out of the top of `acc` were emitted long before, so the input may be of any length.
std::optional<std::string> base64_bytes(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (is_b64_space(c)) continue;
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The file's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
  // empty third line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A data line of a minisign file: strict base64 of exactly `size` bytes.
std::optional<std::string> data_line(std::string_view line, size_t size) {
  // base64_bytes skips white space, so blanks within the line have to be refused here first.
  for (char c : line)
    if (b64_value(c) < 0 && c != '=') return std::nullopt;
  auto bytes = base64_bytes(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global{};
};

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Comments are free text: only their prefixes are looked at, never a length.
std::optional<PublicKey> read_public_key(std::string_view text) {
  auto ls = lines_of(text);
  if (ls.size() < 2 || !ls[0].starts_with(kUntrusted)) return std::nullopt;
  for (size_t i = 2; i < ls.size(); ++i)
    if (!ls[i].empty()) return std::nullopt;
  // 42 bytes: the letters "Ed", 8 of key id, 32 of key. data_line guarantees the size, so the
  // indexes below stay in range.
  auto raw = data_line(ls[1], 42);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.pk.begin());
  return k;
}

std::optional<Signature> read_signature(std::string_view text) {
  auto ls = lines_of(text);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return std::nullopt;
  for (size_t i = 4; i < ls.size(); ++i)
    if (!ls[i].empty()) return std::nullopt;
  auto raw = data_line(ls[1], 74);
  auto global = data_line(ls[3], 64);
  if (!raw || !global || (*raw)[0] != 'E') return std::nullopt;
  Signature s;
  // "ED" marks a signature over the hash, "Ed" one over the file itself; the latter still parses,
  // so that signature_of can refuse it with its own message.
  if ((*raw)[1] == 'D') {
    s.prehashed = true;
  } else if ((*raw)[1] != 'd') {
    return std::nullopt;
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, s.id.begin());
  std::copy(raw->begin() + 10, raw->end(), s.sig.begin());
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), s.global.begin());
  return s;
}

// Two signatures have to hold under the same key: one over the 64-byte hash, one over the first
// signature's bytes followed by the trusted comment. The second ties the comment to this file;
// without it the version and file name could change while the first check still passed.
bool holds(const Prehash& file, const Signature& s, const PublicKey& k) {
  if (crypto_sign_verify_detached(s.sig.data(), file.data(), file.size(), k.pk.data()) != 0)
    return false;
  std::string global_msg(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
  global_msg += s.trusted_comment;
  return crypto_sign_verify_detached(s.global.data(),
                                     reinterpret_cast<const unsigned char*>(global_msg.data()),
                                     global_msg.size(), k.pk.data()) == 0;
}

// Splits at single blanks or tabs, so a value can contain neither: "file:setup.run\tversion:1.2.0"
// names both parts, while "file:my setup.run" would give just "my". Two separators in a row make
// an empty field, which matches neither prefix.
std::expected<SignedRelease, std::string> release_of(std::string_view comment) {
  SignedRelease r;
  int versions = 0, files = 0;
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    if (field.starts_with("version:")) {
      r.version = field.substr(8);
      ++versions;
    } else if (field.starts_with("file:")) {
      r.file = field.substr(5);
      ++files;
    }
  }
  // A field given twice could be read either way; it names no one release.
  if (versions != 1 || files != 1 || r.version.empty() || r.file.empty())
    return std::unexpected(translate("upd.e.sigRelease"));
  return r;
}

// The signature field read whole, before any key is asked.
std::expected<Signature, std::string> signature_of(std::string_view field) {
  auto text = decode_signature(field);
  if (!text) return std::unexpected(text.error());
  auto sig = read_signature(*text);
  if (!sig) return std::unexpected(translate("upd.e.sigFormat"));
  // The legacy kind signs the file itself, so checking it needs the whole file in memory.
  if (!sig->prehashed) return std::unexpected(translate("upd.e.sigLegacy"));
  return *sig;
}

std::expected<SignedRelease, std::string> verify_parsed(const Prehash& file, const Signature& s,
                                                        const PublicKey& k) {
  if (sodium_init() < 0 || !holds(file, s, k)) return std::unexpected(translate("upd.e.sigBad"));
  return release_of(s.trusted_comment);
}

// An unreadable key becomes an empty result rather than an error, so that one bad entry in a list
// does not keep the others from being tried.
std::optional<PublicKey> key_of(std::string_view field) {
  auto text = decode_signature(field);
  if (!text) return std::nullopt;
  return read_public_key(*text);
}

}  // namespace

std::expected<std::string, std::string> decode_signature(std::string_view text) {
  auto bytes = base64_bytes(text);
  if (!bytes) return std::unexpected(translate("upd.e.sigB64"));
  if (!is_valid_utf8(*bytes)) return std::unexpected(translate("upd.e.sigText"));
  return *bytes;
}

Prehasher::Prehasher() {
  // A library that cannot start is caught where the signature is checked.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  // No key is mixed in. BLAKE2b takes its output length into the hash, so the 64 bytes set here
  // must equal the size asked for in finish().
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

Prehash Prehasher::finish() {
  Prehash h{};
  crypto_generichash_final(&state_, h.data(), h.size());
  return h;
}

Prehash prehash(std::string_view bytes) {
  Prehasher p;
  p.update(bytes);
  return p.finish();
}

std::expected<SignedRelease, std::string> verify_signature(const Prehash& file,
                                                           std::string_view signature,
                                                           std::string_view key) {
  auto key_text = decode_signature(key);
  if (!key_text) return std::unexpected(key_text.error());
  auto pk = read_public_key(*key_text);
  if (!pk) return std::unexpected(translate("upd.e.pubkey"));
  auto sig = signature_of(signature);
  if (!sig) return std::unexpected(sig.error());
  // Compared before verifying, so that a different key is told apart from content that does not
  // match ("upd.e.sigBad").
  if (sig->id != pk->id) return std::unexpected(translate("upd.e.sigKey"));
  return verify_parsed(file, *sig, *pk);
}

std::expected<SignedRelease, std::string> verify_with_keys(const Prehash& file,
                                                           std::string_view signature,
                                                           const std::vector<std::string>& keys) {
  std::vector<PublicKey> readable;
  for (const auto& k : keys)
    if (auto pk = key_of(k)) readable.push_back(*pk);
  if (readable.empty()) return std::unexpected(translate("upd.e.pubkey"));
  auto sig = signature_of(signature);
  if (!sig) return std::unexpected(sig.error());
  // The first readable key with the id settles the result; if it fails to verify, no later key is
  // tried.
  for (const PublicKey& pk : readable)
    if (pk.id == sig->id) return verify_parsed(file, *sig, pk);
  // With two keys given and one readable, 1 < 2 reports the unreadable key; with both readable the
  // signer is simply unknown.
  return std::unexpected(
      translate(readable.size() < keys.size() ? "upd.e.pubkey" : "upd.e.sigKey"));
}

// Looks for the translated text anywhere in the message, so a fault wrapped in a longer sentence
// is still found. The message must hold the same wording translate() gives now.
bool is_signature_error(std::string_view m) {
  for (const char* k :
       {"upd.e.sigB64", "upd.e.sigText", "upd.e.sigFormat", "upd.e.sigLegacy", "upd.e.sigKey",
        "upd.e.sigBad", "upd.e.sigRelease", "upd.e.sigVersion", "upd.e.sigFile"})
    if (m.find(translate(k)) != std::string_view::npos) return true;
  return false;
}

}  // namespace kv::update
