// The one JSON reader of the program. Every stored file, answer and request is read here, with
// the rules its format needs given as options: what a member given twice does (the plain parser
// keeps the last one silently), how deep the text may nest, and where a fault lies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/json.h"

namespace kv {

// What a member given twice inside one object does.
enum class Repeat : uint8_t {
  refuse,       // the whole text is refused
  keep_last,    // the later value stands; the member moves to where the later one stood
  drop_object,  // the object is left out where it stands (its parent lacks it; the top reads null)
};

struct JsonRules {
  Repeat repeat = Repeat::refuse;
  // When set, the rule of each object by its key path ("" for the top, "a/b" for member b of
  // member a, "#" for an element of an array), in place of `repeat`.
  std::function<Repeat(std::string_view path)> repeat_at;
  // Objects and arrays nested deeper than this are refused before they are built; 0: no limit.
  size_t max_depth = 0;
  // Keeps JsonDoc::ends, for a format whose own checks name a place in the text.
  bool keep_ends = false;
};

enum class JsonFaultKind : uint8_t { syntax, repeat, depth };

struct JsonFault {
  JsonFaultKind kind = JsonFaultKind::syntax;
  std::string what;  // the reader's description, without the position
  size_t line = 1;   // counted from 1
  size_t column = 1;
  std::string key;  // repeat: the member given twice
  // Repeat: the member of the top object the repeat lies in (`key` itself when the top object
  // names it twice); none when the top is no object.
  std::optional<std::string> top_member;
  std::string text() const;  // what + " at line L column C"
};

template <class J>
struct JsonDoc {
  J value;
  // With keep_ends: the byte offset just after each member's value, by the member's key path,
  // and just after each object's closing brace (its path + "/}", "}" for the top).
  std::vector<std::pair<std::string, size_t>> ends;
  std::string_view input;
  // A fault of the format's own checks, placed at an offset of the input.
  JsonFault fault_at(std::string what, size_t offset) const;
  size_t end_of(std::string_view path) const;  // the input's end when unknown
};

// Reads one JSON value followed only by white space. J is `json` (members in the order written)
// or `nlohmann::json` (members sorted).
template <class J = json>
std::expected<JsonDoc<J>, JsonFault> read_json(std::string_view text, const JsonRules& rules = {});

// The stored files' rule: a member given twice anywhere refuses the text; the failure is
// JsonFault::text().
std::expected<json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace kv
