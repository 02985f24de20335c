/*
 * Reads and writes the small JSON file that holds the update switch and the manifest address,
 * works out which address is in force, and tests whether an address may be fetched. Reading goes
 * from load_record through parse_update_json, which accepts a file whole or not at all.
 * update_source then fills in a fallback when the stored address is blank, and the view and the
 * switch both start from that result. Writing goes through save_record, which gets the same parser
 * as its test of the old file.
 */
#include "core/update/update_settings.h"

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/os/fs.h"
#include "core/os/paths.h"
#include "core/update/build_settings.h"

namespace kv::update {
namespace {

std::string ascii_lower_trimmed(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string update_json_path() { return data_dir() + "/update.json"; }

namespace {

// The settings in a file's bytes; none when they are not a settings object.
std::optional<Settings> parse_update_json(std::string_view bytes) {
  // The settings object refuses a key given twice; values below it keep the last.
  auto doc = read_json(bytes, JsonRules{.repeat_at = [](std::string_view p) {
                         return p.empty() ? Repeat::refuse : Repeat::keep_last;
                       }});
  if (!doc || !doc->value.is_object()) return std::nullopt;
  Settings s;
  const json& v = doc->value;
  if (auto it = v.find("source"); it != v.end()) {
    // A value of the wrong type rejects the whole file, not just its key, so read_update_json
    // gives the defaults for both fields. A missing key only leaves that field's default.
    if (!it->is_string()) return std::nullopt;
    s.source = it->get<std::string>();
  }
  if (auto it = v.find("enabled"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.enabled = it->get<bool>();
  }
  return s;
}

}  // namespace

Settings read_update_json(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state != RecordState::read) return {};
  return parse_update_json(file.bytes).value_or(Settings{});
}

std::string update_json_text(const Settings& s) {
  json j = json::object();
  j["source"] = s.source;
  j["enabled"] = s.enabled;
  // The replace handler puts U+FFFD where the source has bytes that are not UTF-8; the strict
  // default would throw out of dump.
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::expected<void, os::OsError> update_settings_write_to(const std::string& path,
                                                          const Settings& s) {
  // A file that does not read as settings holds the user's update source all the same: it is
  // kept beside the new one rather than replaced.
  return save_record(path, update_json_text(s),
                     [](std::string_view old) { return parse_update_json(old).has_value(); });
}

std::expected<void, os::OsError> update_settings_write(const Settings& s) {
  return update_settings_write_to(update_json_path(), s);
}

Settings update_source(const std::string& json_path, const std::optional<std::string>& program_dir,
                       const std::string& fallback) {
  Settings s = read_update_json(json_path);
  // A blank stored source counts as none. Only the address is replaced below, so enabled stays as
  // stored.
  if (!trim_unicode_space(s.source).empty()) return s;
  if (program_dir) {
    auto text = os::read_file(*program_dir + "/update-source.txt");
    if (text && is_valid_utf8(*text)) {
      auto t = trim_unicode_space(*text);
      if (!t.empty()) {
        s.source = std::string(t);
        return s;
      }
    }
  }
  s.source = fallback;
  return s;
}

Settings update_settings_read() {
  std::string dir = os::program_dir();
  // An empty program folder is passed as none; otherwise update_source would look for
  // update-source.txt at the root of the file system.
  return update_source(update_json_path(), dir.empty() ? std::nullopt : std::optional(dir),
                       default_manifest_url());
}

SettingsView update_settings_view() {
  Settings s = update_settings_read();
  return {!trim_unicode_space(s.source).empty(), s.enabled, s.source};
}

std::expected<void, os::OsError> set_update_enabled(bool enabled) {
  Settings resolved = update_settings_read();
  Settings stored = read_update_json(update_json_path());
  // An empty stored source is written back empty, so a fallback address is not fixed in the file
  // and a later change to it still takes effect.
  Settings next{stored.source.empty() ? std::string() : resolved.source, enabled};
  return update_settings_write(next);
}

std::expected<void, std::string> check_update_url(std::string_view url) {
  std::string u = ascii_lower_trimmed(url);
  // Eight characters are the bare scheme, so something must follow it.
  if (u.size() > 8 && u.starts_with("https://")) return {};
  if (u.starts_with("http://")) {
    std::string_view rest = std::string_view(u).substr(7);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    // With an '@' the real host comes after it, while the cut at ':' below would read the part
    // before: localhost:1@other would pass as localhost.
    if (auth.find('@') == std::string_view::npos) {
      std::string_view host;
      if (auth.starts_with("[")) {
        auto in = auth.substr(1);
        // The brackets come off first because an IPv6 host has colons of its own: [::1]:80 gives
        // ::1.
        host = in.substr(0, in.find(']'));
      } else {
        host = auth.substr(0, auth.find(':'));
      }
      if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
    }
  }
  return std::unexpected(translate("upd.e.https"));
}

}  // namespace kv::update
