// JSON reading for files whose format refuses a key given twice (the plain parser keeps the
// last one silently).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/frame/json.h"

namespace kv {

// Parses one JSON value followed only by white space; fails on invalid text and on an object
// that names a key twice.
std::expected<json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace kv
