// The JSON type shared by the core and the command layer. Key order is kept as written,
// because records go to the page with their keys in a fixed order.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kv {

using json = nlohmann::ordered_json;

// Compact JSON text. Strings are expected to be valid UTF-8 already (names go through
// lossy_utf8 first); anything invalid that slips through is replaced, never thrown.
inline std::string dump_compact(const json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// An optional value as itself, or null when absent.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace kv
