/*
 * Seals and opens secrets with one master key, kept in the desktop's secret service or, as hex
 * text, in a file under the configuration folder. Sealing prefers the service, falls back to the
 * file, and makes a key where none is found. Opening creates nothing: a blob does not say which
 * key sealed it, so the service's key is tried and then the file's. Both start libsodium before
 * they touch a key.
 */
#include "core/os/secrets.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/os/paths.h"

namespace kv::os {
namespace {

using MasterKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

const SecretSchema* schema() {
  static const SecretSchema s = {"org.korvantel.AiKeys",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A repeated call returns 1 rather than 0, so only a negative result is a failure.
bool init_sodium() { return sodium_init() >= 0; }

// Without a session bus the library would try to autolaunch one; there is then no keyring.
bool session_bus_known() {
  auto addr = env_value("DBUS_SESSION_BUS_ADDRESS");
  if (addr && !addr->empty()) return true;
  auto run = env_value("XDG_RUNTIME_DIR");
  if (!run || run->empty() || (*run)[0] != '/') return false;
  struct stat st;
  return ::stat((*run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Needs text for a whole key: 64 digits for 32 bytes. With 62 digits the decoding works but len is
// 31, so it is refused. After a false result `out` may be partly overwritten.
bool from_hex(const char* hex, MasterKey& out) {
  size_t len = 0;
  return hex &&
         sodium_hex2bin(out.data(), out.size(), hex, std::char_traits<char>::length(hex), nullptr,
                        &len, nullptr) == 0 &&
         len == out.size();
}

std::string to_hex(const MasterKey& k) {
  // sodium_bin2hex also writes a closing NUL, so 32 bytes need 65 characters; the NUL is dropped
  // afterwards.
  std::string hex(k.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), k.data(), k.size());
  hex.pop_back();
  return hex;
}

// Missing means the service answered without a usable key, so one may be stored there; NoService
// sends the caller to the key file.
enum class Lookup { Found, Missing, NoService };

Lookup service_lookup(MasterKey& out) {
  if (!session_bus_known()) return Lookup::NoService;
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "app", "korvantel", "item",
                                          "ai-keys", nullptr);
  // A null password without an error means there is no such item, so the error has to be looked at
  // first.
  if (err) {
    g_error_free(err);
    return Lookup::NoService;
  }
  if (!pw) return Lookup::Missing;
  const bool ok = from_hex(pw, out);
  secret_password_free(pw);
  return ok ? Lookup::Found : Lookup::Missing;
}

bool service_store(const MasterKey& k) {
  std::string hex = to_hex(k);
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Korvantel AI keys", hex.c_str(), nullptr, &err,
                                                 "app", "korvantel", "item", "ai-keys", nullptr);
  wipe_secret(hex);
  if (err) g_error_free(err);
  return ok;
}

std::string config_base() {
  auto x = env_value("XDG_CONFIG_HOME");
  if (x && !x->empty() && (*x)[0] == '/') return *x;
  const std::string home = home_dir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string key_file() {
  const std::string base = config_base();
  return base.empty() ? std::string() : base + "/Korvantel/ai-keys.key";
}

bool file_lookup(MasterKey& out) {
  const std::string path = key_file();
  if (path.empty()) return false;
  // O_NOFOLLOW refuses a link in place of the key file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Room for the 64 digits and a terminator. A longer run of digits is cut at 79 and then refused
  // by from_hex, as it does not fit a key.
  std::array<char, 80> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  bool ok = n > 0;
  if (ok) {
    buf[static_cast<size_t>(n)] = '\0';
    ok = from_hex(buf.data(), out);
  }
  sodium_memzero(buf.data(), buf.size());
  return ok;
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old key or
// the whole new one, not a part.
std::expected<void, std::string> file_store(const MasterKey& k) {
  const std::string path = key_file();
  if (path.empty()) return std::unexpected(std::string("no home folder"));
  const std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().text);
  ::chmod(dir.c_str(), 0700);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL fails on an existing name, hence the unlink before it; the new file has its private
  // mode from the start.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error().text);
  std::string hex = to_hex(k);
  const bool wrote = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
  wipe_secret(hex);
  const int werr = errno;
  // Synced before the rename, or a crash could leave the final name on an empty file.
  if (!wrote || ::fsync(fd) != 0) {
    // Taken before close and unlink, which may change errno.
    const OsError e = os_error(wrote ? errno : werr);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e.text);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const OsError e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e.text);
  }
  return {};
}

std::expected<MasterKey, std::string> master_for_sealing() {
  MasterKey k{};
  const Lookup l = service_lookup(k);
  if (l == Lookup::Found) return k;
  if (l == Lookup::Missing) {
    randombytes_buf(k.data(), k.size());
    if (service_store(k)) return k;
  }
  // Reached without a service, or when it would not store the new key. A key already in the file
  // is reused, since replacing it would leave blobs sealed under it unreadable.
  if (file_lookup(k)) return k;
  randombytes_buf(k.data(), k.size());
  if (auto stored = file_store(k); !stored) {
    sodium_memzero(k.data(), k.size());
    return std::unexpected(stored.error());
  }
  return k;
}

}  // namespace

// Clearing alone would leave the bytes in memory, so they are zeroed while the size is still
// known.
void wipe_secret(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Missing counts as the service too, because sealing would try to store its new key there first.
KeyHome master_key_home() {
  MasterKey k{};
  const Lookup l = service_lookup(k);
  sodium_memzero(k.data(), k.size());
  return l == Lookup::NoService ? KeyHome::File : KeyHome::SecretService;
}

std::expected<std::string, std::string> seal_secret(std::string_view plain) {
  if (!init_sodium()) return std::unexpected(std::string("libsodium could not start"));
  auto key = master_for_sealing();
  if (!key) return std::unexpected(key.error());
  // Layout: nonce, tag, ciphertext. With 24 and 16 bytes for the first two, 10 bytes of text give
  // a blob of 50.
  std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // A fresh nonce for each blob, as one must not repeat under the same key; it is stored in the
  // clear for opening.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                        key->data());
  sodium_memzero(key->data(), key->size());
  return blob;
}

std::optional<std::string> open_secret(std::string_view blob) {
  if (!init_sodium()) return std::nullopt;
  // Also keeps the unsigned subtractions below from wrapping. A blob of exactly this size holds an
  // empty text.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t clen = blob.size() - crypto_secretbox_NONCEBYTES;
  std::vector<MasterKey> keys;
  // Growing the vector would free a block that still holds a key copy.
  keys.reserve(2);
  MasterKey k{};
  if (service_lookup(k) == Lookup::Found) keys.push_back(k);
  if (file_lookup(k)) keys.push_back(k);
  sodium_memzero(k.data(), k.size());
  std::optional<std::string> out;
  for (auto& key : keys) {
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    // The tag check tells whether the key fits. After a success the remaining key is not tried,
    // but the loop still goes on to wipe it.
    if (!out &&
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   in + crypto_secretbox_NONCEBYTES, clen, in, key.data()) == 0)
      out = std::move(plain);
    else
      wipe_secret(plain);
    sodium_memzero(key.data(), key.size());
  }
  return out;
}

}  // namespace kv::os
