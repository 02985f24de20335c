/*
 * Turns rule text into rule sets and provides the path and name tests that go with them. Each
 * table goes through read_rule, then normalize_rules folds its lists, and builtin_rules keeps the
 * finished set for each platform. Path patterns need a second step because they may name
 * variables: compile_path_pattern resolves these through a PatternEnv, and path_pattern_matches
 * tests the outcome against a path. The tests compare text exactly and fold nothing themselves, so
 * paths and names must arrive lower-cased like the rules.
 */
#include "core/advice/rules.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/advice/rules_data.h"
#include "core/advice/toml_fields.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/os/fs.h"
#include "core/os/paths.h"
#include "core/os/platform_name.h"

namespace kv {
namespace {

using toml_fields::Fail;
using toml_fields::Fields;
using toml_fields::where;

// Compared as written, because folding comes after reading and leaves the risk alone: "Safe" is
// refused.
std::expected<Risk, std::string> risk_of(const std::string& s) {
  if (s == "safe") return Risk::Safe;
  if (s == "review") return Risk::Review;
  if (s == "risky") return Risk::Risky;
  return Fail("risk \"" + s + "\" is not safe, review or risky");
}

std::expected<RuleGuard, std::string> read_guard(const toml::table& t, const std::string& ctx) {
  Fields f(t, ctx + ": guard");
  RuleGuard g;
  KV_TOML_FIELD(names, f.list("names"));
  KV_TOML_FIELD(any, f.list("siblings_any"));
  g.names = std::move(names);
  g.siblings_any = std::move(any);
  return g;
}

std::expected<Rule, std::string> read_rule(const toml::table& t, size_t index) {
  Rule r;
  // Until the id is known, errors give the position counted from one, so index 2 is reported as
  // "rule 3". Later errors carry the id.
  Fields pre(t, "rule " + std::to_string(index + 1));
  KV_TOML_FIELD(id, pre.text("id"));
  if (!id) return Fail(pre.missing("id"));
  r.id = *id;
  Fields f(t, "rule " + r.id);
  KV_TOML_FIELD(kind, f.text("kind"));
  if (!kind) return Fail(f.missing("kind"));
  if (*kind == "dir")
    r.kind = RuleKind::Dir;
  else if (*kind == "file")
    r.kind = RuleKind::File;
  else
    return Fail(f.context() + ": kind \"" + *kind + "\" is not dir or file");
  KV_TOML_FIELD(risk, f.text("risk"));
  if (!risk) return Fail(f.missing("risk"));
  auto rk = risk_of(*risk);
  if (!rk) return Fail(f.context() + ": " + rk.error());
  r.risk = *rk;
  // Pairs a key with the field it fills, so that one loop reads all the lists. The pointers lead
  // into the local rule and are used only before it is returned.
  struct ListKey {
    const char* key;
    std::vector<std::string>* out;
  };
  for (auto [key, out] :
       {ListKey{"names", &r.names}, ListKey{"exts", &r.exts}, ListKey{"globs", &r.globs},
        ListKey{"paths", &r.paths}, ListKey{"siblings", &r.siblings},
        ListKey{"siblings_any", &r.siblings_any}, ListKey{"children", &r.children},
        ListKey{"under", &r.under}, ListKey{"skip_names", &r.skip_names}}) {
    KV_TOML_FIELD(v, f.list(key));
    *out = std::move(v);
  }
  // The upper limit is what keeps the narrowing cast below from losing bits.
  KV_TOML_FIELD(age, f.number("min_age_days", std::numeric_limits<uint32_t>::max()));
  r.min_age_days = static_cast<uint32_t>(age);
  KV_TOML_FIELD(size,
                f.number("min_size", static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  r.min_size = size;
  struct FlagKey {
    const char* key;
    bool* out;
  };
  for (auto [key, out] : {FlagKey{"contents", &r.contents}, FlagKey{"no_delete", &r.no_delete},
                          FlagKey{"not_nested", &r.not_nested},
                          FlagKey{"allow_site_packages", &r.allow_site_packages},
                          FlagKey{"skip_links", &r.skip_links}}) {
    KV_TOML_FIELD(v, f.flag(key));
    *out = v;
  }
  // Unlike kind and risk, a link may be absent, so nothing is checked here.
  KV_TOML_FIELD(link, f.text("link"));
  r.link = std::move(link);
  // Without a guard key the rule simply has no guards. A single entry that is not a table refuses
  // the whole rule.
  if (const toml::node* g = t.get("guard")) {
    const toml::array* a = g->as_array();
    if (!a) return Fail(f.context() + ": guard must be a list of tables" + where(*g));
    for (const toml::node& e : *a) {
      const toml::table* gt = e.as_table();
      if (!gt) return Fail(f.context() + ": guard must be a list of tables" + where(e));
      KV_TOML_FIELD(guard, read_guard(*gt, f.context()));
      r.guards.push_back(std::move(guard));
    }
  }
  return r;
}

// Lower-cases in both styles, even where file names keep their case. With a backslash as
// separator, "AppData/Local" becomes "appdata\local".
void normalize_list(std::vector<std::string>& list, const PathStyle& style) {
  for (std::string& s : list) {
    s = lower_text(s);
    if (style.slash_is_sep) std::replace(s.begin(), s.end(), '/', style.sep);
  }
}

std::string system_temp() { return os::temp_dir(); }

// The user-dirs file of the desktop, none when there is none.
std::optional<std::string> read_user_dirs_text() {
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and the
  // .config folder of the home is used.
  if (auto x = os::env_value("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/')
    config = *x;
  else if (std::string home = os::home_dir(); !home.empty())
    config = home + "/.config";
  else
    return std::nullopt;
  auto text = os::read_file(config + "/user-dirs.dirs");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The KEY=value or KEY="value" line of the user-dirs text, "$HOME" expanded; none when absent.
std::optional<std::string> user_dir_in(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The "=" must follow the key directly, or a longer key with the same beginning would match.
    // The length is tested first to keep the index in bounds.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.remove_suffix(1);
    // At least two characters are needed, so that a lone quote is not taken for both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string out;
    if (v.starts_with("$HOME")) {
      out = os::home_dir();
      v.remove_prefix(5);
    }
    out += v;
    return out;
  }
  return std::nullopt;
}

// XDG_MUSIC_DIR passes and XDG_CACHE_HOME does not, so an unset cache variable never causes the
// user-dirs text to be fetched.
bool names_user_dir(const std::string& key) {
  return key.starts_with("XDG_") && key.ends_with("_DIR");
}

// `user_dirs` gives the user-dirs text when it is asked for (read then, or read before).
std::optional<std::string> var_value(std::string_view name, const PathStyle& style,
                                     const std::function<std::optional<std::string>()>& user_dirs) {
  // Loading has lower-cased the rules, variable names included: "%XDG_MUSIC_DIR%" arrives here as
  // "xdg_music_dir" and needs its capitals back where case counts.
  std::string key(name);
  // Windows reads variable names in any case; elsewhere they are written in capitals.
  if (!style.fold_case)
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The environment wins over the user-dirs text, and an empty value counts as unset.
  if (auto v = os::env_value(key.c_str()); v && !v->empty()) return v;
  if (!style.fold_case && names_user_dir(key))
    if (auto text = user_dirs()) return user_dir_in(*text, key);
  return std::nullopt;
}

// A string of separators alone ends up empty, so a caller that means the root must put it back.
void trim_trailing(std::string& s, char sep) {
  while (!s.empty() && s.back() == sep) s.pop_back();
}

std::vector<std::string_view> split_pieces(std::string_view p, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(sep, i);
    if (j == std::string_view::npos) j = p.size();
    // Empty pieces are dropped, so "/a//b/" gives "a" and "b". The pieces are views into the given
    // text, which must outlive them.
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The variable part of a "%NAME%rest" entry: the value (none when the entry is dropped) and the
// rest after the closing "%".
struct VarPart {
  std::optional<std::string> value;
  std::string_view rest;
};
// There are two kinds of nothing here: no VarPart means the pattern has no leading variable and is
// read as plain text, while a VarPart without a value means the entry must be dropped.
std::optional<VarPart> var_part(std::string_view pattern, const PathStyle& style,
                                const PatternEnv& env) {
  if (pattern.empty() || pattern[0] != '%') return std::nullopt;
  VarPart v;
  size_t close = pattern.find('%', 1);
  // Without a closing "%" the entry is dropped, not read as a folder whose name begins with "%".
  if (close == std::string_view::npos) return v;
  std::string_view name = pattern.substr(1, close - 1);
  v.rest = pattern.substr(close + 1);
  if (name == "temp") {
    // An empty function in the PatternEnv falls back to the system's answer, here and for the
    // variables below.
    v.value = env.temp ? env.temp() : system_temp();
  } else {
    auto val = env.var ? env.var(name, style) : system_pattern_env().var(name, style);
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (val && is_valid_utf8(*val)) v.value = std::move(*val);
  }
  return v;
}

}  // namespace

std::string_view risk_name(Risk r) {
  switch (r) {
    case Risk::Safe:
      return "safe";
    case Risk::Review:
      return "review";
    case Risk::Risky:
      return "risky";
  }
  return "safe";
}

std::vector<Rule> normalize_rules(std::vector<Rule> rules, const PathStyle& style) {
  for (Rule& r : rules) {
    // These are the lists that read_rule fills. A list added there must be added here too, or its
    // capitals would keep it from matching lower-cased text.
    for (auto* l : {&r.names, &r.exts, &r.globs, &r.paths, &r.siblings, &r.siblings_any,
                    &r.children, &r.under, &r.skip_names})
      normalize_list(*l, style);
    for (RuleGuard& g : r.guards) {
      normalize_list(g.names, style);
      normalize_list(g.siblings_any, style);
    }
  }
  return rules;
}

std::expected<std::vector<Rule>, std::string> load_cleanup_rules(std::string_view text,
                                                                 const PathStyle& style) {
  auto rules = toml_fields::read_table_list<Rule>(text, "rule", read_rule);
  if (!rules) return Fail(rules.error());
  return normalize_rules(std::move(*rules), style);
}

std::string_view builtin_rules_text(std::string_view name) { return rules_file_text(name); }

const RuleSet& builtin_rules(std::string_view platform) {
  // With one flag per set, asking for one platform does not load the other. The sets are not
  // freed, so the returned reference stays good until the process ends.
  static std::once_flag once_w, once_l;
  static RuleSet* sets[2] = {nullptr, nullptr};
  // Any other name gets the Linux rules.
  const bool windows = platform == "windows";
  auto load = [&] {
    const PathStyle style = windows ? kWindowsStyle : kPosixStyle;
    const std::string name = std::string(windows ? "windows" : "linux") + "/cleanup.toml";
    auto r = load_cleanup_rules(builtin_rules_text(name), style);
    if (!r) throw std::runtime_error("rules/cleanup.toml: " + r.error());
    sets[windows ? 0 : 1] = new RuleSet{std::move(*r), style};
  };
  // A failed first use throws and leaves the flag unset, so every later use fails the same way.
  std::call_once(windows ? once_w : once_l, load);
  return *sets[windows ? 0 : 1];
}

const RuleSet& cleanup_rules() { return builtin_rules(os::kPlatformName); }

PatternEnv system_pattern_env() {
  return PatternEnv{[](std::string_view name, const PathStyle& style) {
                      return var_value(name, style, read_user_dirs_text);
                    },
                    system_temp};
}

PatternEnv snapshot_pattern_env() {
  // Only this text and the temp folder are fixed now; var_value still asks the environment at each
  // lookup. Copies of the PatternEnv share the one text.
  auto dirs = std::make_shared<const std::optional<std::string>>(read_user_dirs_text());
  return PatternEnv{[dirs](std::string_view name, const PathStyle& style) {
                      return var_value(name, style, [&] { return *dirs; });
                    },
                    [temp = system_temp()] { return temp; }};
}

std::optional<PathPattern> compile_path_pattern(std::string_view pattern, const PathStyle& style,
                                                const PatternEnv& env) {
  const char sep = style.sep;
  if (auto v = var_part(pattern, style, env)) {
    if (!v->value) return std::nullopt;
    std::string s = *v->value;
    if (style.slash_is_sep) std::replace(s.begin(), s.end(), '/', sep);
    // Trimmed before joining, so that "/tmp/" and "/x" give "/tmp/x" without a doubled separator.
    trim_trailing(s, sep);
    std::string rest(v->rest);
    if (style.slash_is_sep) std::replace(rest.begin(), rest.end(), '/', sep);
    s += rest;
    // The rest was folded when the rules were loaded, but the variable's value comes as the system
    // wrote it.
    s = lower_text(s);
    trim_trailing(s, sep);
    return WholePath{std::move(s)};
  }
  // Without drive letters a path that begins at the root names one place only.
  if (!style.slash_is_sep && !pattern.empty() && pattern[0] == sep) {
    // Nothing is folded in this branch, so the pattern must already have been normalized. A "*" in
    // it is an ordinary character, since whole paths are compared for equality.
    std::string s(pattern);
    trim_trailing(s, sep);
    // Trimming turned "/" into nothing; it is restored because path_pattern_matches also leaves
    // the root as "/".
    if (s.empty()) s = std::string(1, sep);
    return WholePath{std::move(s)};
  }
  Components c;
  for (std::string_view piece : split_pieces(pattern, sep)) c.names.emplace_back(piece);
  return c;
}

// Entries whose variable has no value are left out, so positions in the result need not line up
// with those in `patterns`.
std::vector<PathPattern> compile_path_patterns(const std::vector<std::string>& patterns,
                                               const PathStyle& style, const PatternEnv& env) {
  std::vector<PathPattern> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns)
    if (auto c = compile_path_pattern(p, style, env)) out.push_back(std::move(*c));
  return out;
}

bool path_pattern_matches(std::string_view path, const PathPattern& pattern,
                          const PathStyle& style) {
  const char sep = style.sep;
  if (auto* w = std::get_if<WholePath>(&pattern)) {
    while (path.size() > 1 && path.back() == sep) path.remove_suffix(1);
    // The loop above keeps one character, so that "/" remains the root. In this style a lone
    // separator goes too, as compiled whole paths here carry no trailing one.
    if (style.slash_is_sep)
      while (!path.empty() && path.back() == sep) path.remove_suffix(1);
    return path == w->path;
  }
  const auto& names = std::get<Components>(pattern).names;
  auto pieces = split_pieces(path, sep);
  // Also keeps the index arithmetic below from wrapping under zero.
  if (pieces.size() < names.size()) return false;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& want = names[names.size() - 1 - k];
    if (want != "*" && want != pieces[pieces.size() - 1 - k]) return false;
  }
  return true;
}

// The view points into the pattern unless it is the "*" literal, so the pattern must outlive it.
std::string_view pattern_last_name(const PathPattern& pattern, const PathStyle& style) {
  if (auto* w = std::get_if<WholePath>(&pattern)) {
    std::string_view p = w->path;
    size_t s = p.rfind(style.sep);
    return s == std::string_view::npos ? p : p.substr(s + 1);
  }
  const auto& names = std::get<Components>(pattern).names;
  // A pattern without names matches every path, hence the wildcard as its last name.
  return names.empty() ? std::string_view("*") : std::string_view(names.back());
}

bool glob_matches(std::string_view glob, std::string_view name) {
  // Iterative wildcard match with one back-tracking point; "?" steps over one UTF-8 sequence.
  auto step = [](std::string_view s, size_t i) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    return j;
  };
  // `star` is the place of the latest "*" in the glob, and `mark` the place in the name where the
  // text after that star is being tried.
  size_t g = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = n;
    } else if (g < glob.size() && glob[g] == '?') {
      ++g;
      n = step(name, n);
    } else if (g < glob.size() && glob[g] == name[n]) {
      ++g;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the star take one character more and tries again. For "a*bc" and "abbc", "b" fits at
      // 1 but "c" fails at 2, so mark moves from 1 to 2 and "bc" fits there. Only the latest star
      // needs retrying, as a longer take by an earlier one gains nothing.
      g = star + 1;
      // Moves by a whole UTF-8 sequence, so that a retry does not begin inside a character.
      mark = step(name, mark);
      n = mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // The name is used up, so only stars may have been left over: "a*" matches "a", "a?" does not.
  return g == glob.size();
}

std::vector<std::string> resolve_under_names(const std::vector<std::string>& under,
                                             const PathStyle& style, const PatternEnv& env) {
  std::vector<std::string> out;
  out.reserve(under.size());
  for (const std::string& u : under) {
    auto v = var_part(u, style, env);
    if (!v) {
      // Plain entries pass unchanged and must already be lower-cased.
      out.push_back(u);
      continue;
    }
    if (!v->value) continue;
    std::string s = *v->value;
    if (style.slash_is_sep) std::replace(s.begin(), s.end(), '/', style.sep);
    trim_trailing(s, style.sep);
    // Only the last name of the value is kept: "/var/tmp" gives "tmp". Without a separator the
    // whole value is the name.
    size_t slash = s.rfind(style.sep);
    std::string last = lower_text(slash == std::string::npos ? s : s.substr(slash + 1));
    // A value that is just the root was trimmed to nothing and has no name to offer, so it is
    // dropped like an unset variable.
    if (!last.empty()) out.push_back(std::move(last));
  }
  return out;
}

}  // namespace kv
