// "What is this?": the built-in explanation entries of well-known folders and files, and the
// search that explains an item by itself or by its nearest recognised folder above it.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/advice/rules.h"
#include "core/frame/json.h"
#include "core/index/tree.h"

namespace kv {

enum class Level : uint8_t { Safe, Review, Keep };
std::string_view level_name(Level l);

struct ExplainEntry {
  std::string id;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::string> globs;  // name patterns, tried after the names
  // A folder must hold an entry of one of these names; alone, they recognise any such folder
  // (a Python environment by its pyvenv.cfg, whatever the folder is called).
  std::vector<std::string> children;
  Level risk = Level::Review;
};

// An entry list with the path style its paths are read in.
struct ExplainSet {
  std::vector<ExplainEntry> entries;
  PathStyle style;
};

// Reads an entry document strictly; an entry with no names, paths, globs or children fails with
// its id and ": needs names or paths".
std::expected<std::vector<ExplainEntry>, std::string> load_explain_entries(std::string_view text);
// The entries built into the program for this platform, read on first use; a text that does not
// read is a broken build, and the first use throws.
const ExplainSet& explain_entries();
const ExplainSet& builtin_explain_entries(std::string_view platform);

struct Explanation {
  std::string source;
  std::string title;
  std::string purpose;
  std::string del;  // "delete"
  std::string after;
  Level risk = Level::Review;
  std::string matched;  // full path of the item recognised: the asked one or a folder above it
  bool inside = false;  // matched is a folder above the asked item
  std::string evidence;
  bool operator==(const Explanation&) const = default;
};

// The first dir rule, in file order, that would take this folder as a whole.
std::optional<uint32_t> rule_for_folder(const Tree& tree, NodeId folder, const RuleSet& rules,
                                        const PatternEnv& env = system_pattern_env());
// At each level from the item up: the entries' paths, then their names, then the rules, then the
// entries known by their children alone; the first hit explains. Texts are translated at each
// call. The caller holds the index lock.
std::optional<Explanation> explain_node(const Tree& tree, NodeId id, const ExplainSet& entries,
                                        const RuleSet& rules,
                                        const PatternEnv& env = system_pattern_env());

json explanation_to_json(const Explanation& e);
// Accepts the keys in any order and ignores others; every key but `evidence` is required, and a
// key given twice (when read from text) fails; the message names the key.
std::expected<Explanation, std::string> explanation_from_json(const json& j);
std::expected<Explanation, std::string> explanation_from_json_text(std::string_view text);

}  // namespace kv
