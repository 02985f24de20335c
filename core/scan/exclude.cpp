/*
 * Turns the user's exclusion rules into keys the folder walk can test quickly, and stores the
 * rules as JSON. Rules stay as typed in ExcludeRules; compile_exclude_filter derives trimmed and
 * folded keys from them, and is_excluded_folder derives matching keys from each folder it is asked
 * about. unexclude_path repeats that derivation on the raw rules to find the ones that hit, so a
 * change to how keys are made must reach all three. Loading and saving share one strict parser,
 * which also decides whether an existing file counts as usable.
 */
#include "core/scan/exclude.h"

#include <unicode/utf8.h>

#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"

namespace kv {
namespace {

// Decodes to whole characters so that "?" in a pattern takes one character and not one byte: "é"
// is two bytes but one element. Malformed bytes become U+FFFD, so broken names can still be
// compared.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// The glob form of a path key: always case-folded, whatever the style, since patterns are
// matched without regard to letter case on every platform.
std::u32string glob_key(std::string_view key) { return to_u32(lower_text(key)); }

std::string unicode_trim(std::string_view text) { return std::string(trim_unicode_space(text)); }

}  // namespace

// The order matters: spaces go first because they would hide a trailing separator, and slashes are
// converted before the end is stripped. With a backslash style that accepts slashes and folds
// case, " C:/Data/ " becomes "c:\data". The minimum of 3 characters keeps "c:\" whole, and the
// minimum of 1 keeps "/".
std::string normalize_path_key(std::string_view path, const PathStyle& style) {
  std::string key = unicode_trim(path);
  if (style.slash_is_sep)
    for (char& c : key)
      if (c == '/') c = style.sep;
  if (style.fold_case) key = lower_text(key);
  const size_t keep = style.sep == '\\' ? 3 : 1;
  while (key.size() > keep && key.back() == style.sep) key.pop_back();
  return key;
}

// Matches in one pass with a single point of return. On a mismatch the latest star takes one more
// character and matching resumes right behind it. For "*ab" on "aab", the star first takes
// nothing, "a" matches and "b" fails on the second "a"; the star then takes the first "a", and
// "ab" fits the rest.
bool path_glob_matches(std::u32string_view p, std::u32string_view t) {
  size_t i = 0, j = 0;
  size_t star = std::u32string_view::npos, retry = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == U'?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == U'*') {
      star = i;
      retry = j;
      ++i;
    } else if (star != std::u32string_view::npos) {
      i = star + 1;
      j = ++retry;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  // Stars left over may stand for nothing, so "a*" covers "a"; other leftover characters mean the
  // text was too short.
  return i == p.size();
}

// Blank rules are dropped once trimmed. Names and globs ignore letter case under each style, while
// paths fold just where the style does. Globs stay in a list because a pattern cannot be looked up
// by hash and has to be tried in turn.
ExclusionFilter compile_exclude_filter(const ExcludeRules& rules, const PathStyle& style) {
  ExclusionFilter f;
  // Kept with the keys so that walked paths are normalized under the same style as the rules.
  f.style = style;
  for (const auto& n : rules.names) {
    std::string k = lower_text(unicode_trim(n));
    if (!k.empty()) f.names.insert(std::move(k));
  }
  for (const auto& p : rules.paths) {
    std::string k = normalize_path_key(p, style);
    if (!k.empty()) f.paths.insert(std::move(k));
  }
  for (const auto& g : rules.globs) {
    std::string k = normalize_path_key(g, style);
    if (!k.empty()) f.globs.push_back(glob_key(k));
  }
  return f;
}

bool is_excluded_folder(const ExclusionFilter& f, std::string_view name, std::string_view path) {
  if (!f.names.empty() && f.names.count(lower_text(name))) return true;
  if (f.paths.empty() && f.globs.empty()) return false;
  std::string key = normalize_path_key(path, f.style);
  if (f.paths.count(key)) return true;
  if (f.globs.empty()) return false;
  std::u32string text = glob_key(key);
  for (const auto& g : f.globs)
    if (path_glob_matches(g, text)) return true;
  return false;
}

bool unexclude_path(ExcludeRules& rules, std::string_view name, std::string_view path,
                    const PathStyle& style) {
  const std::string name_key = lower_text(name);
  const std::string path_key = normalize_path_key(path, style);
  const std::u32string path_text = glob_key(path_key);
  bool removed = false;
  // Rebuilds the list in its old order, without the rules that hit; the test runs before the text
  // is moved away.
  auto drop = [&](std::vector<std::string>& list, auto hits) {
    std::vector<std::string> kept;
    for (auto& e : list) {
      if (hits(e))
        removed = true;
      else
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
  };
  drop(rules.names, [&](const std::string& e) { return lower_text(unicode_trim(e)) == name_key; });
  drop(rules.paths, [&](const std::string& e) { return normalize_path_key(e, style) == path_key; });
  drop(rules.globs, [&](const std::string& e) {
    return path_glob_matches(glob_key(normalize_path_key(e, style)), path_text);
  });
  return removed;
}

std::string exclude_rules_path(const std::string& data_dir) { return data_dir + "/exclude.json"; }

std::string exclude_rules_text(const ExcludeRules& rules) {
  json j = json::object();
  for (auto [key, list] : {std::pair{"names", &rules.names}, std::pair{"paths", &rules.paths},
                           std::pair{"globs", &rules.globs}}) {
    json& a = j[key] = json::array();
    for (const auto& s : *list) a.push_back(lossy_utf8(s));
  }
  // Non-ASCII text stays readable, and the replace handler keeps a bad byte from making dump
  // throw.
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A missing key leaves its list empty, so {} means no rules, but a key with a wrong type, null
// included, fails the whole reading. The caller thus gets complete rules or an error, not a partly
// filled set.
std::expected<ExcludeRules, std::string> parse_exclude_rules(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("the rules must be an object"));
  ExcludeRules r;
  auto read = [&](const char* key, std::vector<std::string>& out) -> bool {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (!read("names", r.names))
    return std::unexpected(std::string("\"names\" must be a list of texts"));
  if (!read("paths", r.paths))
    return std::unexpected(std::string("\"paths\" must be a list of texts"));
  if (!read("globs", r.globs))
    return std::unexpected(std::string("\"globs\" must be a list of texts"));
  return r;
}

std::expected<ExcludeRules, std::string> parse_exclude_rules_text(std::string_view text) {
  auto v = parse_json_unique_keys(text);
  if (!v) return std::unexpected(v.error());
  return parse_exclude_rules(*v);
}

ExcludeRules load_exclude_rules(const std::string& data_dir) {
  // Unreadable or invalid rules count as none, so the scan goes on; the log says why.
  auto unusable = [](const std::string& why) {
    log_line("exclude", "rules not used: " + why);
    return ExcludeRules{};
  };
  const RecordBytes file = load_record(exclude_rules_path(data_dir));
  // No file is the normal state before the first save, so nothing is logged.
  if (file.state == RecordState::missing) return {};
  if (file.state == RecordState::unreadable) return unusable(file.error.text);
  auto r = parse_exclude_rules_text(file.bytes);
  return r ? *r : unusable(r.error());
}

std::expected<void, std::string> save_exclude_rules(const std::string& data_dir,
                                                    const ExcludeRules& rules) {
  // The page showed no rules for a file it could not use; saving keeps the user's own text.
  auto usable = [](std::string_view old) { return parse_exclude_rules_text(old).has_value(); };
  // The check on the old content uses the parser that loading uses, so both agree on which files
  // are unusable.
  auto w = save_record(exclude_rules_path(data_dir), exclude_rules_text(rules), usable);
  if (!w) return std::unexpected(w.error().text);
  return {};
}

// Returns false without writing when no rule hit. That includes a file that could not be used,
// since it loads as no rules and is left as it was.
std::expected<bool, std::string> unexclude_stored(const std::string& data_dir,
                                                  std::string_view name, std::string_view path) {
  ExcludeRules rules = load_exclude_rules(data_dir);
  if (!unexclude_path(rules, name, path)) return false;
  if (auto s = save_exclude_rules(data_dir, rules); !s) return std::unexpected(s.error());
  log_line("exclude", "rule for " + std::string(path) + " removed");
  return true;
}

const std::vector<ExcludePreset>& exclude_presets(const PathStyle& style) {
  static const auto* windows = new std::vector<ExcludePreset>{
      {"excl.c.nodeModules", "node_modules"}, {"excl.c.git", ".git"},
      {"excl.c.recycle", "$recycle.bin"},     {"excl.c.vm", "virtual machines"},
      {"excl.c.vbox", "virtualbox vms"},      {"excl.c.svi", "system volume information"},
  };
  // Copies the Windows list, so that one must be initialized first. The extra entries go in at
  // position 2, after node_modules and .git. Both lists live as long as the process, which keeps
  // the returned references valid.
  static const auto* posix = [] {
    auto* v = new std::vector<ExcludePreset>(*windows);
    v->insert(v->begin() + 2,
              {
                  {"excl.c.trash", "*/.local/share/Trash", PresetKind::Glob},
                  {"excl.c.trashDrive", "*/.Trash-*", PresetKind::Glob},
                  {"excl.c.snapshots", ".snapshots"},
                  {"excl.c.containers", "*/.local/share/containers", PresetKind::Glob},
                  {"excl.c.docker", "/var/lib/docker", PresetKind::Path},
                  {"excl.c.flatpak", "/var/lib/flatpak", PresetKind::Path},
                  {"excl.c.snapd", "/var/lib/snapd", PresetKind::Path},
              });
    return v;
  }();
  return style.sep == '\\' ? *windows : *posix;
}

}  // namespace kv
