#include "core/views/longpaths.h"

#include <algorithm>

#include "core/frame/wtf8.h"
#include "core/index/subtree_walk.h"
#include "core/index/tree_ops.h"

namespace kv {

uint64_t utf16_units(std::string_view bytes) {
  // Names are nearly always ASCII or well-formed UTF-8, whose units are counted from the bytes;
  // only ill-formed bytes need their display form made.
  bool ascii = true;
  for (unsigned char ch : bytes)
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return bytes.size();
  std::string text;
  if (!is_valid_utf8(bytes)) {
    text = lossy_utf8(bytes);
    bytes = text;
  }
  uint64_t units = 0;
  for (unsigned char ch : bytes) {
    if ((ch & 0xC0) != 0x80) ++units;  // one per code point
    if ((ch & 0xF8) == 0xF0) ++units;  // a code point beyond the BMP takes a surrogate pair
  }
  return units;
}

LongPathCollector::LongPathCollector(const Tree& tree, NodeId id, uint64_t limit)
    : id_(id), limit_(limit) {
  if (id >= tree.node_count()) return;
  std::string start = full_path(tree, id);
  while (!start.empty() && start.back() == kNativeStyle.sep) start.pop_back();
  start_len_ = utf16_units(start);
  len_.assign(tree.node_count() - id, 0);
}

bool LongPathCollector::visit(const Tree& tree, NodeId cur, const Node& n) {
  if (cur == id_) {
    len_[0] = static_cast<uint32_t>(std::min<uint64_t>(start_len_, UINT32_MAX));
    return n.is_dir();
  }
  const std::string_view name = tree.name_bytes(cur);
  const uint64_t base = uint64_t{len_[n.parent - id_]} + 1;
  // A name never has more UTF-16 units than bytes, so most files are known short unread.
  if (!n.is_dir() && base + name.size() <= limit_) return false;
  const uint64_t clen = base + utf16_units(name);
  if (n.is_dir()) {
    len_[cur - id_] = static_cast<uint32_t>(std::min<uint64_t>(clen, UINT32_MAX));
    return true;
  }
  if (clen > limit_) found_.emplace_back(cur, clen);
  return false;
}

std::vector<std::pair<NodeId, uint64_t>> LongPathCollector::take(size_t max_count) {
  std::sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (found_.size() > max_count) found_.resize(max_count);
  len_ = {};
  return std::move(found_);
}

std::vector<std::pair<NodeId, uint64_t>> long_path_files(const Tree& tree, NodeId id,
                                                         uint64_t limit, size_t max_count) {
  if (id >= tree.node_count()) return {};
  LongPathCollector found(tree, id, limit);
  // The path length of every folder entered, by id from the start; a child adds its name.
  walk_subtree_linear(tree, id,
                      [&](NodeId cur, const Node& n) { return found.visit(tree, cur, n); });
  return found.take(max_count);
}

}  // namespace kv
