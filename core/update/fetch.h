// The updater's web requests: the manifest into memory, the size probe and the installer into
// a file, each with its time and size limits and the updater's messages.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::update {

// One request as the updater asks for it: at most 5 redirects, https only, 5 s to connect.
struct FetchCall {
  std::string url;
  bool allow_http = false;  // only for the first address, when the address rule admits it
  bool head = false;
  long timeout_s = 0;
  uint64_t max_body = 0;  // more arriving bytes, or a larger announced length, stop it
  std::string out_file;   // empty: the body stays in memory
  std::function<void(uint64_t)> progress;
};
struct FetchReply {
  long status = 0;
  std::string body;
  std::string headers;  // every header block of the redirect chain, in order
};
struct FetchFailure {
  enum Kind { Transfer, TooLarge, TooLargeLength, File } kind = Transfer;
  std::string message;
};
using Transport = std::function<std::expected<FetchReply, FetchFailure>(const FetchCall&)>;

// The transport of every update request; tests put a stand-in here.
Transport& update_transport();

inline constexpr long kManifestSeconds = 10;
inline constexpr uint64_t kManifestLimit = 1048576;
inline constexpr long kInstallerSeconds = 600;
inline constexpr uint64_t kInstallerLimit = 209715200;

// Without `out_file` the body is the answer; with it the body is in that file, which never
// survives a failure. The progress callback gets the bytes written so far, at most every
// 200 ms and once at the end.
std::expected<std::string, std::string> fetch(std::string_view url, long timeout_s,
                                              uint64_t max_bytes, const std::string& out_file = {},
                                              std::function<void(uint64_t)> progress = {});
// The length the server announces, from the first response of the chain that has a valid one.
std::optional<uint64_t> content_length(std::string_view url);
// The same, read from header text.
std::optional<uint64_t> content_length_in(std::string_view headers);

}  // namespace kv::update
