// A JSON reader for the updater's small documents that, unlike the shared parser, sees keys
// given twice and places each fault at a line and column.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/json.h"

namespace kv::update {

struct JsonFault {
  std::string what;  // the reader's description, without the position
  size_t line = 1;   // counted from 1
  size_t column = 1;
  std::string text() const;  // what + " at line L column C"
};

struct StrictJson {
  json value;
  // The byte offset just after each member's value, by the member's key path ("a/b"), and just
  // after each object's closing brace (its path + "/}"); the semantic checks use them.
  std::vector<std::pair<std::string, size_t>> ends;
  std::string_view input;
  JsonFault fault_at(std::string what, size_t offset) const;
  size_t end_of(std::string_view path) const;  // the input's end when unknown
};

// Parses the whole text. A key given twice inside an object for which `refuse_repeat` (given
// the object's key path, "" for the top) answers true is a fault; elsewhere the last one wins.
std::expected<StrictJson, JsonFault> parse_strict_json(
    std::string_view text, const std::function<bool(std::string_view path)>& refuse_repeat);

}  // namespace kv::update
