// The release manifest: what the latest release is and where this platform's installer lies.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::update {

struct UpdateInfo {
  std::string version;  // trimmed; a leading "v" kept
  std::string notes;
  std::map<std::string, std::string> notes_i18n;  // byte order of the keys
  std::string pub_date;
  std::string url;
  std::string signature;
  bool operator==(const UpdateInfo&) const = default;
};

// None when the manifest has no entry for this platform; a manifest of the wrong shape fails
// with "upd.e.manifest".
std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(std::string_view bytes);

}  // namespace kv::update
