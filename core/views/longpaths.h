// Files whose full path is longer than what many Windows programs can open.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/tree.h"

namespace kv {

inline constexpr uint64_t kLongPathLimit = 260;
inline constexpr uint64_t kLongPathRowsMax = 5000;

// UTF-16 code units of a name's text (an ill-formed byte counts as one U+FFFD).
uint64_t utf16_units(std::string_view bytes);

// (file id, path length) of every live file below `id` longer than `limit`, longest first,
// equal lengths by smaller id; the caller holds the index lock.
std::vector<std::pair<NodeId, uint64_t>> long_path_files(const Tree& tree, NodeId id,
                                                         uint64_t limit, size_t max_count);

}  // namespace kv
