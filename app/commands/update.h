// The keys that signed releases must carry. Only a test carrier replaces them, before the
// first command; the shipped program keeps the built-in ones.
#pragma once
#include <string>
#include <vector>

namespace kv {
void set_trusted_update_keys(std::vector<std::string> keys);
}  // namespace kv
