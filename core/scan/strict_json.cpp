/*
 * Parses JSON while a callback keeps one set of seen keys per open object, innermost last. In
 * {"a":{"a":1},"a":2} the inner "a" enters a set of its own, and the second outer "a" is the
 * duplicate.
 */
#include "core/scan/strict_json.h"

#include <set>
#include <vector>

namespace kv {

std::expected<json, std::string> parse_json_unique_keys(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A duplicate does not stop the parse, so text that is also malformed reports its syntax error
  // instead.
  if (duplicate) return std::unexpected(std::string("a key is given twice"));
  return v;
}

}  // namespace kv
