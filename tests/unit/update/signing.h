// Minisign keys and signatures made by the minisign program for the tests, in the forms the
// updater receives them (base64 of the whole key file and of the whole signature file).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string b64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One key pair in a folder of its own.
struct SigningKey {
  std::string dir;
  std::string pub_file() const { return dir + "/key.pub"; }
  std::string sec_file() const { return dir + "/key.sec"; }
  std::string pub_b64() const { return b64(slurp(pub_file())); }

  static SigningKey make(const std::string& dir) {
    std::filesystem::create_directories(dir);
    SigningKey k{dir};
    std::string cmd =
        "minisign -G -W -f -p '" + k.pub_file() + "' -s '" + k.sec_file() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return k;
  }
  // The signature file's text over the file with the given trusted comment; legacy signs the
  // file itself, else its hash.
  std::string sign(const std::string& file, bool legacy = false,
                   const std::string& comment = "release") const {
    std::string sig = file + ".minisig";
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec_file() +
                      "' -m '" + file + "' -x '" + sig + "' -t '" + comment + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return slurp(sig);
  }
  // The signature a release gets from packaging/sign-release, naming the version and the file.
  std::string sign_release(const std::string& file, const std::string& version) const {
    const char* src = std::getenv("KV_SOURCE_DIR");
    std::string cmd = std::string(src ? src : ".") + "/packaging/sign-release '" + sec_file() +
                      "' '" + version + "' '" + file + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return slurp(file + ".minisig");
  }
  // The oracle's own verdict, prehashed signatures only, as the updater takes them.
  bool minisign_accepts(const std::string& file, const std::string& sig_text) const {
    std::string sig = file + ".check.minisig";
    std::ofstream(sig, std::ios::binary) << sig_text;
    std::string cmd = "minisign -V -H -q -p '" + pub_file() + "' -m '" + file + "' -x '" + sig +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
};

}  // namespace kvtest
