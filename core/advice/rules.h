// The built-in cleanup rules: their file format, the process-wide list, and the location
// patterns of `paths` with the test that matches a folder path against them.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/os/path_style.h"

namespace kv {

enum class RuleKind : uint8_t { Dir, File };
// In this order from least to most risky.
enum class Risk : uint8_t { Safe, Review, Risky };
std::string_view risk_name(Risk r);

// A condition that only folders of the guard's names must meet: one of `siblings_any` lies
// beside them.
struct RuleGuard {
  std::vector<std::string> names;
  std::vector<std::string> siblings_any;
};

struct Rule {
  std::string id;
  RuleKind kind = RuleKind::Dir;
  std::vector<std::string> names;
  std::vector<std::string> exts;
  std::vector<std::string> globs;
  std::vector<std::string> paths;
  std::vector<std::string> siblings;
  std::vector<std::string> siblings_any;
  std::vector<std::string> children;
  std::vector<std::string> under;
  std::vector<RuleGuard> guards;
  uint32_t min_age_days = 0;
  uint64_t min_size = 0;
  bool contents = false;
  // Entries of a `contents` folder that are never suggested: names (globs), and links and
  // special files.
  std::vector<std::string> skip_names;
  bool skip_links = false;
  bool no_delete = false;
  bool not_nested = false;
  bool allow_site_packages = false;
  std::optional<std::string> link;
  Risk risk = Risk::Safe;
};

// A rule list with the path style its patterns were normalised for.
struct RuleSet {
  std::vector<Rule> rules;
  PathStyle style;
};

// Reads a rule document strictly (a key twice, a wrong type, an unknown enumeration string or
// a number out of range fails the whole text) and normalises it for the style.
std::expected<std::vector<Rule>, std::string> load_cleanup_rules(std::string_view text,
                                                                 const PathStyle& style);
// Lower-cases every list string (full Unicode mapping) and, where the style reads "/" as a
// separator, turns "/" into the style's separator.
std::vector<Rule> normalize_rules(std::vector<Rule> rules, const PathStyle& style);

// The rules built into the program for this platform, read on first use and shared for the
// life of the process. A text that does not read is a broken build: the first use throws.
const RuleSet& cleanup_rules();
// The built-in set of a platform ("windows" or "linux"), read under that platform's style.
const RuleSet& builtin_rules(std::string_view platform);
// The stored text of a built-in file such as "linux/cleanup.toml"; empty when there is none.
std::string_view builtin_rules_text(std::string_view name);

// One compiled `paths` entry: a whole folder path (lower-cased, no trailing separator), or the
// names a path must end with ("*" is any one name).
struct WholePath {
  std::string path;
};
struct Components {
  std::vector<std::string> names;
};
using PathPattern = std::variant<WholePath, Components>;

// What a pattern reads from outside: variables and the temporary folder. Tests stand in for
// the process's own.
struct PatternEnv {
  // The value of a variable by the name as the pattern writes it; none when unset.
  std::function<std::optional<std::string>(std::string_view name, const PathStyle& style)> var;
  std::function<std::string()> temp;
};
// Reads the environment and the user-dirs file whenever a pattern asks.
PatternEnv system_pattern_env();
// Reads them now and answers from memory afterwards, so that a caller can take it before it
// locks the index, under which no file is read.
PatternEnv snapshot_pattern_env();

// Nothing when the pattern is dropped (an unset variable, one that is not valid UTF-8, or a
// "%" without its closing "%"). A pattern that begins with the separator on a style without
// drive letters is a whole path.
std::optional<PathPattern> compile_path_pattern(std::string_view pattern, const PathStyle& style,
                                                const PatternEnv& env = system_pattern_env());
std::vector<PathPattern> compile_path_patterns(const std::vector<std::string>& patterns,
                                               const PathStyle& style,
                                               const PatternEnv& env = system_pattern_env());
// `path` is a folder's lower-cased full path in the style.
bool path_pattern_matches(std::string_view path, const PathPattern& pattern,
                          const PathStyle& style);
// The last name a pattern asks for ("*" for any), to screen patterns before a path is built.
std::string_view pattern_last_name(const PathPattern& pattern, const PathStyle& style);

// "*" any run of characters, "?" one character (one code point), everything else itself; the
// whole name must be covered.
bool glob_matches(std::string_view glob, std::string_view name);

// The last component of a variable's value, for `under` entries written as %NAME%; the other
// entries as they are.
std::vector<std::string> resolve_under_names(const std::vector<std::string>& under,
                                             const PathStyle& style,
                                             const PatternEnv& env = system_pattern_env());

}  // namespace kv
