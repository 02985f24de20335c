#include "core/views/longpaths.h"

#include <algorithm>

#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"

namespace kv {

uint64_t utf16_units(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  uint64_t units = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) != 0x80) ++units;  // one per code point
    if ((ch & 0xF8) == 0xF0) ++units;  // a code point beyond the BMP takes a surrogate pair
  }
  return units;
}

std::vector<std::pair<NodeId, uint64_t>> long_path_files(const Tree& tree, NodeId id,
                                                         uint64_t limit, size_t max_count) {
  std::vector<std::pair<NodeId, uint64_t>> found;
  std::string start = full_path(tree, id);
  while (!start.empty() && start.back() == kNativeStyle.sep) start.pop_back();
  std::vector<std::pair<NodeId, uint64_t>> stack{{id, utf16_units(start)}};
  while (!stack.empty()) {
    auto [cur, len] = stack.back();
    stack.pop_back();
    const Node& n = tree.node(cur);
    if (!n.is_live() || !n.is_dir() || n.first_child == kNoNode) continue;
    for (uint32_t j = 0; j < n.child_count; ++j) {
      const NodeId child = n.first_child + j;
      const Node& c = tree.node(child);
      if (!c.is_live()) continue;
      const uint64_t clen = len + 1 + utf16_units(tree.name_bytes(child));
      if (c.is_dir())
        stack.emplace_back(child, clen);
      else if (clen > limit)
        found.emplace_back(child, clen);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (found.size() > max_count) found.resize(max_count);
  return found;
}

}  // namespace kv
