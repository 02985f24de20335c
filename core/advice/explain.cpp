/*
 * Explains what a file or folder is and whether it may be deleted, by climbing from the asked node
 * towards the scan root until something matches. Entries are loaded once per platform from the
 * built-in rules text and kept; their wording is looked up by keys made from the entry's id. At
 * each level explain_node tries entries by path, then by name or glob, then the cleanup rules
 * through rule_for_folder, and last the entries known only by their children. Comparisons run on
 * lower-cased text, so both sides must be lowered. The JSON functions carry a finished explanation
 * out and back in.
 */
#include "core/advice/explain.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/advice/toml_fields.h"
#include "core/frame/i18n.h"
#include "core/frame/json_reader.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/platform_name.h"
#include "core/remove/protect.h"

namespace kv {
namespace {

// A key made of a rule's or entry's id, in the current language.
std::string translated(const std::string& key) { return translate(key); }

using toml_fields::Fail;
using toml_fields::Fields;
using toml_fields::where;

// Serves both the entry files and explanations read back from JSON, so the three words must stay
// the ones level_name gives.
std::expected<Level, std::string> level_of(std::string_view s) {
  if (s == "safe") return Level::Safe;
  if (s == "review") return Level::Review;
  if (s == "keep") return Level::Keep;
  return Fail("risk \"" + std::string(s) + "\" is not safe, review or keep");
}

// Takes the id first, with the entry's position (counted from 1) as the error context; once the id
// is known, later errors name the entry by it.
std::expected<ExplainEntry, std::string> read_entry(const toml::table& t, size_t index) {
  ExplainEntry e;
  Fields pre(t, "entry " + std::to_string(index + 1));
  KV_TOML_FIELD(id, pre.text("id"));
  if (!id) return Fail(pre.missing("id"));
  e.id = *id;
  Fields f(t, "entry " + e.id);
  KV_TOML_FIELD(risk, f.text("risk"));
  if (!risk) return Fail(f.missing("risk"));
  auto lv = level_of(*risk);
  if (!lv) return Fail(f.context() + ": " + lv.error());
  e.risk = *lv;
  KV_TOML_FIELD(names, f.list("names"));
  KV_TOML_FIELD(paths, f.list("paths"));
  KV_TOML_FIELD(globs, f.list("globs"));
  KV_TOML_FIELD(children, f.list("children"));
  e.names = std::move(names);
  e.paths = std::move(paths);
  e.globs = std::move(globs);
  e.children = std::move(children);
  // Lowered once here because holds compares them directly with lower-cased child names; names,
  // paths and globs are lowered when they are compared.
  for (std::string& c : e.children) c = lower_text(c);
  return e;
}

// The lower-cased pieces of a path or pattern in the style, empty pieces dropped.
std::vector<std::string> pieces_of(std::string_view text, const PathStyle& style) {
  std::string p = lower_text(text);
  // With a backslash as separator and slash_is_sep set, "C:/Users\Me" becomes "c:", "users", "me".
  if (style.slash_is_sep) std::replace(p.begin(), p.end(), '/', style.sep);
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(style.sep, i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A leading separator ties a pattern to the root, but only in a style where '/' is not a second
// separator.
bool anchored(std::string_view pattern, const PathStyle& style) {
  return !style.slash_is_sep && !pattern.empty() && pattern[0] == style.sep;
}

bool entry_path_matches(const std::vector<std::string>& path, std::string_view pattern,
                        const PathStyle& style) {
  auto want = pieces_of(pattern, style);
  // Also keeps the index into path below from going under zero.
  if (want.size() > path.size()) return false;
  if (anchored(pattern, style) && want.size() != path.size()) return false;
  for (size_t k = 0; k < want.size(); ++k) {
    const std::string& w = want[want.size() - 1 - k];
    if (w != "*" && w != path[path.size() - 1 - k]) return false;
  }
  return true;
}

// A node's name as rules and entries compare it: the scan root is named by the last component
// of its path, the drive ("c:") for a drive root.
std::string compare_name(const Tree& tree, NodeId id, const PathStyle& style) {
  if (id != 0) return lower_text(tree.name_bytes(id));
  auto p = pieces_of(tree.name_bytes(0), style);
  // A root of just "/" has no pieces and gets an empty name.
  return p.empty() ? std::string() : p.back();
}

// Children lie side by side in the node array, starting at first_child; the ones no longer live
// are left out, so a removed marker file stops counting as evidence.
std::vector<std::string> live_child_names(const Tree& tree, NodeId folder) {
  std::vector<std::string> out;
  const Node& n = tree.node(folder);
  if (n.first_child == kNoNode) return out;
  for (uint32_t j = 0; j < n.child_count; ++j) {
    const NodeId c = n.first_child + j;
    if (tree.node(c).is_live()) out.push_back(lower_text(tree.name_bytes(c)));
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Leaves matched and inside unset; explain_node fills them in, since only it knows at which level
// the match was found.
Explanation from_entry(const ExplainEntry& e) {
  Explanation x;
  x.source = "rule";
  x.title = translated(std::string("explain.") + e.id + ".title");
  x.purpose = translated(std::string("explain.") + e.id + ".purpose");
  x.del = translated(std::string("explain.") + e.id + ".delete");
  x.after = translated(std::string("explain.") + e.id + ".after");
  x.risk = e.risk;
  return x;
}

// Title and purpose belong to the rule, while the texts on deleting and its aftermath are shared
// by all rules of a risk level. A no_delete rule gets its own text on deleting but keeps the
// aftermath text of its level.
Explanation from_rule(const Rule& r) {
  Explanation x;
  x.source = "rule";
  x.title = translated(std::string("rule.") + r.id + ".title");
  x.purpose = translated(std::string("rule.") + r.id + ".explain");
  const std::string level(risk_name(r.risk));
  x.del = translated(r.no_delete ? std::string("explain.cleanup.no-delete")
                                 : "explain.cleanup." + level + ".delete");
  x.after = translated("explain.cleanup." + level + ".after");
  // Any risk other than Safe and Review becomes Keep, the most cautious level.
  x.risk = r.risk == Risk::Safe     ? Level::Safe
           : r.risk == Risk::Review ? Level::Review
                                    : Level::Keep;
  x.evidence = rule_evidence_text(r.id);
  return x;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Safe:
      return "safe";
    case Level::Review:
      return "review";
    case Level::Keep:
      return "keep";
  }
  // Reached only by a value outside the enum; it then reads as the middle level.
  return "review";
}

std::expected<std::vector<ExplainEntry>, std::string> load_explain_entries(std::string_view text) {
  auto read = toml_fields::read_table_list<ExplainEntry>(text, "entry", read_entry);
  if (!read) return Fail(read.error());
  std::vector<ExplainEntry> out = std::move(*read);
  // An entry with none of the four lists could never match, so it is refused at load time, with
  // its id in the error.
  for (const ExplainEntry& e : out)
    if (e.names.empty() && e.paths.empty() && e.globs.empty() && e.children.empty())
      return Fail(e.id + ": needs names or paths");
  return out;
}

// Any platform name other than "windows" gets the Linux entries and the POSIX style. Each set has
// its own flag, so asking for one does not load the other.
const ExplainSet& builtin_explain_entries(std::string_view platform) {
  static std::once_flag once_w, once_l;
  static ExplainSet* sets[2] = {nullptr, nullptr};
  const bool windows = platform == "windows";
  std::call_once(windows ? once_w : once_l, [&] {
    const std::string name = std::string(windows ? "windows" : "linux") + "/explain.toml";
    auto r = load_explain_entries(builtin_rules_text(name));
    // Throwing leaves the once flag unset, so a later call tries to load again instead of using a
    // null set.
    if (!r) throw std::runtime_error("rules/explain.toml: " + r.error());
    // Kept until the process ends, so returned references stay valid.
    sets[windows ? 0 : 1] = new ExplainSet{std::move(*r), windows ? kWindowsStyle : kPosixStyle};
  });
  return *sets[windows ? 0 : 1];
}

const ExplainSet& explain_entries() { return builtin_explain_entries(os::kPlatformName); }

// Gives the index of the first folder rule that accepts f, so the order of the rules decides when
// several would. A rule must match by name or path and then pass its sibling, guard and children
// conditions.
std::optional<uint32_t> rule_for_folder(const Tree& tree, NodeId f, const RuleSet& rules,
                                        const PatternEnv& env) {
  const PathStyle& style = rules.style;
  if (f >= tree.node_count() || !tree.node(f).is_dir()) return std::nullopt;
  const std::string name = compare_name(tree, f, style);
  const std::string path = lower_text(full_path(tree, f, style));
  const auto pieces = pieces_of(path, style);
  const uint8_t flags = remove::install_flags_of_path(full_path(tree, f, style), style);
  // Bit 1 rules the folder out for every rule; bit 2, tested in the loop, leaves only rules that
  // allow site packages.
  if (flags & 1) return std::nullopt;
  const NodeId parent = tree.node(f).parent;
  // Filled by the first rule that needs them and reused by the later ones, so each listing is
  // built at most once per call.
  std::optional<std::vector<std::string>> siblings, children;
  for (uint32_t i = 0; i < rules.rules.size(); ++i) {
    const Rule& r = rules.rules[i];
    if (r.kind != RuleKind::Dir) continue;
    if ((flags & 2) && !r.allow_site_packages) continue;
    // Skips a folder that lies below another one of the rule's names: for the name "cache",
    // "/a/cache/b/cache" is refused because of the outer "cache". The last piece is the folder
    // itself and is left out of the test.
    if (r.not_nested && !r.names.empty() && pieces.size() > 1 &&
        std::any_of(pieces.begin(), pieces.end() - 1,
                    [&](const std::string& p) { return has(r.names, p); }))
      continue;
    bool hit = has(r.names, name);
    if (!hit)
      for (const auto& p : compile_path_patterns(r.paths, style, env))
        if (path_pattern_matches(path, p, style)) {
          hit = true;
          break;
        }
    if (!hit) continue;
    // A guard applies only if it lists this folder's name, so one rule can ask for evidence for an
    // ambiguous name and take its other names without it.
    const bool guarded = std::any_of(r.guards.begin(), r.guards.end(),
                                     [&](const RuleGuard& g) { return has(g.names, name); });
    if (!r.siblings.empty() || !r.siblings_any.empty() || guarded) {
      // Without a parent there are no siblings to prove the match, so the rule cannot apply.
      if (parent == kNoNode) continue;
      if (!siblings) siblings = live_child_names(tree, parent);
      // All of siblings must be present, but one of siblings_any is enough, and each guard that
      // applies needs one of its own list. The names compared are those of the parent's live
      // children, which include the folder itself if it is live.
      if (!std::all_of(r.siblings.begin(), r.siblings.end(),
                       [&](const std::string& s) { return has(*siblings, s); }))
        continue;
      auto any = [&](const std::vector<std::string>& l) {
        return std::any_of(l.begin(), l.end(),
                           [&](const std::string& s) { return has(*siblings, s); });
      };
      if (!r.siblings_any.empty() && !any(r.siblings_any)) continue;
      bool guard_ok = true;
      for (const RuleGuard& g : r.guards)
        if (has(g.names, name) && !any(g.siblings_any)) guard_ok = false;
      if (!guard_ok) continue;
    }
    if (!r.children.empty()) {
      // One of the listed children is enough.
      if (!children) children = live_child_names(tree, f);
      if (std::none_of(r.children.begin(), r.children.end(),
                       [&](const std::string& c) { return has(*children, c); }))
        continue;
    }
    return i;
  }
  return std::nullopt;
}

// Returns the explanation of the nearest level that matches, the node itself first and then its
// ancestors, or none when even the scan root is unknown.
std::optional<Explanation> explain_node(const Tree& tree, NodeId id, const ExplainSet& set,
                                        const RuleSet& rules, const PatternEnv& env) {
  if (id >= tree.node_count()) return std::nullopt;
  const PathStyle& style = set.style;
  // Names written as %NAME% (the user's own folder names) are read once per call.
  std::vector<std::vector<std::string>> names(set.entries.size());
  // names stays parallel to set.entries, which is why the name search below goes by index.
  for (size_t i = 0; i < set.entries.size(); ++i) {
    const auto& en = set.entries[i].names;
    if (std::any_of(en.begin(), en.end(), [](const std::string& x) { return x.starts_with('%'); }))
      names[i] = resolve_under_names(en, style, env);
    else
      names[i] = en;
  }
  NodeId n = id;
  while (true) {
    const auto path = pieces_of(full_path(tree, n, style), style);
    const std::string name = compare_name(tree, n, style);
    // Declared inside the loop so that it belongs to the current n; the children are listed only
    // when an entry asks for them.
    std::optional<std::vector<std::string>> held;
    // The extra condition on an entry that has matched otherwise: without children it passes, with
    // them it needs a folder that holds at least one. A plain file therefore never passes an entry
    // with children.
    auto holds = [&](const ExplainEntry& e) {
      if (e.children.empty()) return true;
      if (!tree.node(n).is_dir()) return false;
      if (!held) held = live_child_names(tree, n);
      return std::any_of(e.children.begin(), e.children.end(),
                         [&](const std::string& c) { return has(*held, c); });
    };
    std::optional<Explanation> hit;
    // Paths are tried over the whole set before any name, so a path match in a late entry beats a
    // name match in an early one.
    for (const ExplainEntry& e : set.entries) {
      if (std::any_of(e.paths.begin(), e.paths.end(),
                      [&](const std::string& p) { return entry_path_matches(path, p, style); }) &&
          holds(e)) {
        hit = from_entry(e);
        break;
      }
    }
    if (!hit)
      for (size_t i = 0; i < set.entries.size(); ++i) {
        const ExplainEntry& e = set.entries[i];
        bool by_name = std::any_of(names[i].begin(), names[i].end(),
                                   [&](const std::string& x) { return lower_text(x) == name; }) ||
                       std::any_of(e.globs.begin(), e.globs.end(), [&](const std::string& g) {
                         return glob_matches(lower_text(g), name);
                       });
        if (by_name && holds(e)) {
          hit = from_entry(e);
          break;
        }
      }
    if (!hit)
      if (auto r = rule_for_folder(tree, n, rules, env)) hit = from_rule(rules.rules[*r]);
    // Entries that know a folder by what it holds come last: a rule that names such a folder
    // tells more (why it matched).
    if (!hit)
      for (const ExplainEntry& e : set.entries)
        if (e.names.empty() && e.paths.empty() && e.globs.empty() && !e.children.empty() &&
            holds(e)) {
          hit = from_entry(e);
          break;
        }
    if (hit) {
      hit->matched = full_path(tree, n, style);
      // True when the match is an ancestor: for a file two levels below a matched folder, matched
      // names that folder and inside is true.
      hit->inside = n != id;
      return hit;
    }
    const NodeId p = tree.node(n).parent;
    // Tested after the matching, so the scan root itself can still give the explanation.
    if (n == 0 || p == kNoNode) return std::nullopt;
    n = p;
  }
}

json explanation_to_json(const Explanation& e) {
  json j = json::object();
  j["source"] = e.source;
  j["title"] = e.title;
  j["purpose"] = e.purpose;
  j["delete"] = e.del;
  j["after"] = e.after;
  j["risk"] = std::string(level_name(e.risk));
  j["matched"] = e.matched;
  j["inside"] = e.inside;
  j["evidence"] = e.evidence;
  return j;
}

// Stops at the first problem and names the key. All keys but evidence are required, and keys it
// does not know are ignored.
std::expected<Explanation, std::string> explanation_from_json(const json& j) {
  if (!j.is_object()) return Fail("an explanation must be an object");
  Explanation e;
  // Returns an error text, or none on success. An optional key that is absent leaves out as it
  // was, but one that is present must still be a string.
  auto text = [&](const char* key, std::string& out, bool required) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return std::string(key) + " is missing";
      return std::nullopt;
    }
    if (!it->is_string()) return std::string(key) + " must be a string";
    out = it->get<std::string>();
    return std::nullopt;
  };
  for (auto [key, out] : {std::pair<const char*, std::string*>{"source", &e.source},
                          {"title", &e.title},
                          {"purpose", &e.purpose},
                          {"delete", &e.del},
                          {"after", &e.after},
                          {"matched", &e.matched}})
    if (auto err = text(key, *out, true)) return Fail(*err);
  std::string risk;
  if (auto err = text("risk", risk, true)) return Fail(*err);
  auto lv = level_of(risk);
  if (!lv) return Fail(lv.error());
  e.risk = *lv;
  auto in = j.find("inside");
  if (in == j.end()) return Fail("inside is missing");
  if (!in->is_boolean()) return Fail("inside must be true or false");
  e.inside = in->get<bool>();
  if (auto err = text("evidence", e.evidence, false)) return Fail(*err);
  return e;
}

// Malformed text and a wrong shape both come back as an error string, so the caller has one
// failure path.
std::expected<Explanation, std::string> explanation_from_json_text(std::string_view text) {
  auto j = parse_json_unique_keys(text);
  if (!j) return Fail(j.error());
  return explanation_from_json(*j);
}

}  // namespace kv
