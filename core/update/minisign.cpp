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

bool verify_parsed(std::string_view data, const Signature& s, const PublicKey& k) {
  if (sodium_init() < 0) return false;
  if (s.id != k.id) return false;
  auto msg = reinterpret_cast<const unsigned char*>(data.data());
  int ok;
  if (s.prehashed) {
    std::array<unsigned char, 64> h{};
    crypto_generichash(h.data(), h.size(), msg, data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(s.sig.data(), h.data(), h.size(), k.pk.data());
  } else {
    ok = crypto_sign_verify_detached(s.sig.data(), msg, data.size(), k.pk.data());
  }
  if (ok != 0) return false;
  std::string global_msg(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
  global_msg += s.trusted_comment;
  return crypto_sign_verify_detached(s.global.data(),
                                     reinterpret_cast<const unsigned char*>(global_msg.data()),
                                     global_msg.size(), k.pk.data()) == 0;
}

}  // namespace

std::expected<std::string, std::string> decode_signature(std::string_view text) {
  auto bytes = base64_bytes(text);
  if (!bytes) return std::unexpected(translate("upd.e.sigB64"));
  if (!is_valid_utf8(*bytes)) return std::unexpected(translate("upd.e.sigText"));
  return *bytes;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view key) {
  auto key_text = decode_signature(key);
  if (!key_text) return std::unexpected(key_text.error());
  auto pk = read_public_key(*key_text);
  if (!pk) return std::unexpected(translate("upd.e.pubkey"));
  auto sig_text = decode_signature(signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return std::unexpected(translate("upd.e.sigFormat"));
  if (!verify_parsed(data, *sig, *pk)) return std::unexpected(translate("upd.e.sigBad"));
  return {};
}

std::expected<void, std::string> verify_with_keys(std::string_view data, std::string_view signature,
                                                  const std::vector<std::string>& keys) {
  if (keys.empty()) return std::unexpected(translate("upd.e.pubkey"));
  std::optional<std::string> first;
  for (const auto& k : keys) {
    auto r = verify_signature(data, signature, k);
    if (r) return {};
    if (!first) first = r.error();
  }
  return std::unexpected(*first);
}

bool is_signature_error(std::string_view m) {
  for (const char* k : {"upd.e.sigB64", "upd.e.sigText", "upd.e.sigFormat", "upd.e.sigBad"})
    if (m.find(translate(k)) != std::string_view::npos) return true;
  return false;
}

}  // namespace kv::update
