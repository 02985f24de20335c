/*
 * Turns the bytes of a release manifest into the one offer that fits this platform. The text is
 * read into a JSON document that also remembers where members end, so a value of the wrong shape
 * is reported with its place in the text. Every platform entry is checked before one is picked, so
 * a malformed entry for another platform fails the manifest too.
 */
#include "core/update/manifest.h"

#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/update/build_settings.h"

namespace kv::update {
namespace {

std::string trimmed(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string fail_text(const JsonFault& f) { return translate("upd.e.manifest", {{"e", f.text()}}); }

// The manifest's own level and each platform's entry refuse repeated keys; the maps inside
// keep the last value.
Repeat repeat_at(std::string_view path) {
  // The prefix "platforms/" is 10 characters, so the search from there finds a slash only below an
  // entry: "platforms/a" is strict, "platforms/a/b" and "platforms" itself are not.
  const bool strict = path.empty() || (path.starts_with("platforms/") &&
                                       path.find('/', 10) == std::string_view::npos);
  return strict ? Repeat::refuse : Repeat::keep_last;
}

}  // namespace

std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(std::string_view bytes) {
  auto doc = read_json(bytes, JsonRules{.repeat_at = repeat_at, .keep_ends = true});
  if (!doc) return std::unexpected(fail_text(doc.error()));
  const json& m = doc->value;
  // Yields a bare std::unexpected, which converts to the return type of both text_member and the
  // function itself.
  auto fault = [&](std::string what, std::string_view at) {
    return std::unexpected(fail_text(doc->fault_at(std::move(what), doc->end_of(at))));
  };
  if (!m.is_object()) return fault("invalid type: expected a manifest object", "");
  auto text_member = [&](const json& obj, std::string_view path, const char* key, bool required,
                         std::string& out) -> std::expected<void, std::string> {
    auto it = obj.find(key);
    std::string full = path.empty() ? std::string(key) : std::string(path) + "/" + key;
    // An absent optional member leaves `out` as it was; an explicit null counts as present and
    // fails the string test below.
    if (it == obj.end()) {
      if (!required) return {};
      // A missing member has no end to point at, so the object's closing brace stands in: "}" at
      // the top, "platforms/a/}" for an entry.
      return fault(std::string("missing field `") + key + "`",
                   path.empty() ? std::string("}") : std::string(path) + "/}");
    }
    if (!it->is_string())
      return fault(std::string("invalid type: expected a string for `") + key + "`", full);
    out = it->get<std::string>();
    return {};
  };

  UpdateInfo info;
  if (auto r = text_member(m, "", "version", true, info.version); !r)
    return std::unexpected(r.error());
  if (auto r = text_member(m, "", "notes", false, info.notes); !r)
    return std::unexpected(r.error());
  if (auto r = text_member(m, "", "pub_date", false, info.pub_date); !r)
    return std::unexpected(r.error());
  if (auto it = m.find("notes_i18n"); it != m.end()) {
    if (!it->is_object())
      return fault("invalid type: expected a map for `notes_i18n`", "notes_i18n");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return fault("invalid type: expected a string in `notes_i18n`", "notes_i18n");
      info.notes_i18n[k] = v.get<std::string>();
    }
  }
  auto plats = m.find("platforms");
  if (plats == m.end()) return fault("missing field `platforms`", "}");
  if (!plats->is_object())
    return fault("invalid type: expected a map for `platforms`", "platforms");
  // Every entry must have the right shape, as a typed reader of the whole manifest would demand.
  for (const auto& [k, p] : plats->items()) {
    std::string path = "platforms/" + k;
    if (!p.is_object()) return fault("invalid type: expected a platform object", path);
    std::string url, sig;
    if (auto r = text_member(p, path, "url", true, url); !r) return std::unexpected(r.error());
    if (auto r = text_member(p, path, "signature", true, sig); !r)
      return std::unexpected(r.error());
  }
  // The order of these keys is the preference: the first one the manifest holds wins.
  for (const auto& key : manifest_platform_keys()) {
    auto it = plats->find(key);
    if (it == plats->end()) continue;
    info.version = trimmed(info.version);
    // Lookups by key in a const value need the member to exist; the loop over all entries has
    // already proved that for this one.
    info.url = (*it)["url"].get<std::string>();
    info.signature = (*it)["signature"].get<std::string>();
    return info;
  }
  return std::optional<UpdateInfo>();
}

}  // namespace kv::update
