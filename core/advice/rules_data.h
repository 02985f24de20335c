// The rule and explanation files compiled into the program (generated from rules/).
#pragma once
#include <string_view>

namespace kv {
// The text of "windows/cleanup.toml", "linux/explain.toml" and so on ("" when there is none).
std::string_view rules_file_text(std::string_view name);
}  // namespace kv
