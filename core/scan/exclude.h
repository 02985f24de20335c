// Folders the user does not want scanned: by name anywhere, by full path, or by a wildcard
// pattern over the full path. The rules live in exclude.json of the data folder.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/frame/json.h"
#include "core/os/path_style.h"

namespace kv {

struct ExcludeRules {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::string> globs;
  bool empty() const { return names.empty() && paths.empty() && globs.empty(); }
  bool operator==(const ExcludeRules&) const = default;
};

struct ExclusionFilter {
  std::unordered_set<std::string> names;  // trimmed, lower-cased
  std::unordered_set<std::string> paths;  // path keys
  std::vector<std::u32string> globs;      // path keys as characters, lower-cased
  PathStyle style;
  bool empty() const { return names.empty() && paths.empty() && globs.empty(); }
};

// The key of a folder path: trimmed, separators made native, trailing separators removed
// (never the only one; a Windows drive root keeps its backslash). Letter case is folded only
// where the style says so.
std::string normalize_path_key(std::string_view path, const PathStyle& style = kNativeStyle);

// True when the pattern covers the whole text: "*" any run (separators included), "?" one
// character, anything else itself.
bool path_glob_matches(std::u32string_view pattern, std::u32string_view text);

ExclusionFilter compile_exclude_filter(const ExcludeRules& rules,
                                       const PathStyle& style = kNativeStyle);
// Whether the walk must skip the folder; `name` and `path` are display text.
bool is_excluded_folder(const ExclusionFilter& f, std::string_view name, std::string_view path);
// Removes every rule that excludes the folder; true when one was removed.
bool unexclude_path(ExcludeRules& rules, std::string_view name, std::string_view path,
                    const PathStyle& style = kNativeStyle);

// Removes, in the stored rules, every rule that excludes the folder and saves them; true when
// one was removed. Fails with the system's text when they cannot be saved.
std::expected<bool, std::string> unexclude_stored(const std::string& data_dir,
                                                  std::string_view name, std::string_view path);

// The rules file: exclude.json in the data folder.
std::string exclude_rules_path(const std::string& data_dir);
// The stored rules, or no rules when the file is missing or not valid.
ExcludeRules load_exclude_rules(const std::string& data_dir);
// Replaces the file; one that is there but not valid is kept beside it as exclude.json.damaged.
std::expected<void, std::string> save_exclude_rules(const std::string& data_dir,
                                                    const ExcludeRules& rules);

// The rules as the file holds them, and their strict reading (of the file and of the page's
// argument).
std::string exclude_rules_text(const ExcludeRules& rules);
std::expected<ExcludeRules, std::string> parse_exclude_rules(const json& value);
std::expected<ExcludeRules, std::string> parse_exclude_rules_text(std::string_view text);

// The rules the page offers as one clicks: a folder name, or where a name alone would reach too
// far (a Trash folder, a system folder) a path or a pattern. The Windows ones stay everywhere,
// for mounted Windows drives; the others are offered where the path style is not Windows.
enum class PresetKind : uint8_t { Name, Path, Glob };
struct ExcludePreset {
  const char* label_key;
  const char* name;  // the rule's text: a name, a path or a pattern
  PresetKind kind = PresetKind::Name;
};
const std::vector<ExcludePreset>& exclude_presets(const PathStyle& style = kNativeStyle);

}  // namespace kv
