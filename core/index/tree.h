// The index of one scan: fixed 48-byte node records addressed by 32-bit ids, one shared
// name pool, and what is derived from them (child order, marks, excluded folders).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

// Bits of Node::flags.
inline constexpr uint16_t kNameLenMask = 0x03FF;
inline constexpr uint16_t kFlagDir = 0x0400;
inline constexpr uint16_t kFlagReparse = 0x0800;
inline constexpr uint16_t kFlagDenied = 0x1000;
inline constexpr uint16_t kFlagPending = 0x2000;
inline constexpr uint16_t kFlagHidden = 0x4000;
inline constexpr uint16_t kFlagSystem = 0x8000;
inline constexpr size_t kMaxNameLen = 1023;

// Bits of Node::kind: category in the top four bits, extension id in the low twelve.
inline constexpr uint16_t kExtIdMask = 0x0FFF;
inline constexpr uint16_t kRemovedMark = 0xF000;
inline constexpr uint8_t kRemovedCategory = 15;

// The record is also the node section of a saved index, written and read byte for byte,
// so its layout is fixed: little-endian, these offsets, no padding.
struct Node {
  uint64_t size = 0;               // 0: logical bytes (a folder: the sum below it)
  uint64_t alloc = 0;              // 8: allocated bytes (a folder: the sum below it)
  uint32_t parent = kNoNode;       // 16
  uint32_t first_child = kNoNode;  // 20
  uint32_t child_count = 0;        // 24: removed children still count
  uint32_t name_offset = 0;        // 28: into Tree::names
  uint32_t files = 0;              // 32: files below, not the node itself
  uint32_t dirs = 0;               // 36: folders below, not the node itself
  uint32_t mtime = 0;              // 40: Unix seconds; 0 before 1970, 0xFFFFFFFF past u32
  uint16_t flags = 0;              // 44: name length and the kFlag* bits
  uint16_t kind = 0;               // 46: category << 12 | extension id

  uint16_t name_len() const { return flags & kNameLenMask; }
  bool is_dir() const { return (flags & kFlagDir) != 0; }
  bool is_reparse() const { return (flags & kFlagReparse) != 0; }
  // The raw category field; 15 is the removed mark, not a category.
  uint8_t category_field() const { return static_cast<uint8_t>(kind >> 12); }
  // The category as readers use it: anything outside 1..9 counts as 0 ("other").
  uint8_t category() const {
    uint8_t c = category_field();
    return (c >= 1 && c <= 9) ? c : 0;
  }
  uint16_t ext_id() const { return kind & kExtIdMask; }
  bool is_live() const { return category_field() != kRemovedCategory; }
};

static_assert(std::endian::native == std::endian::little,
              "the node section of saved indexes is stored in native order; a big-endian build "
              "needs byte swapping there");
static_assert(sizeof(Node) == 48);
static_assert(offsetof(Node, size) == 0 && offsetof(Node, alloc) == 8 &&
              offsetof(Node, parent) == 16 && offsetof(Node, first_child) == 20 &&
              offsetof(Node, child_count) == 24 && offsetof(Node, name_offset) == 28 &&
              offsetof(Node, files) == 32 && offsetof(Node, dirs) == 36 &&
              offsetof(Node, mtime) == 40 && offsetof(Node, flags) == 44 &&
              offsetof(Node, kind) == 46);

// A mark on a path. Values above 2 read from the marks file are carried as they are.
using TagKind = uint8_t;
inline constexpr TagKind kTagNone = 0;
inline constexpr TagKind kTagKeep = 1;
inline constexpr TagKind kTagReview = 2;

struct Tree {
  std::vector<Node> nodes;
  // Every name as the file system gave it (raw bytes on Linux, WTF-8 from NTFS), appended
  // in node order; the root's name is the root path.
  std::string names;
  // Index = extension id; element 0 is "".
  std::vector<std::string> extensions;
  // Empty until finalized; then the children of every folder, largest first, at the
  // folder's own child slots.
  std::vector<uint32_t> child_order;
  // Only for trees read from an NTFS file table: one file reference per node.
  std::vector<uint64_t> file_refs;
  std::unordered_map<NodeId, TagKind> tag_map;
  // Folders recorded but not listed because an exclusion rule matched them.
  std::set<NodeId> excluded;
  uint64_t generation = 0;
  uint64_t tag_refresh_generation = 0;
  uint64_t tag_refresh_counter = 0;
  bool finalized = false;

  size_t node_count() const { return nodes.size(); }
  bool empty() const { return nodes.empty(); }
  const Node& node(NodeId id) const { return nodes[id]; }
  Node& node(NodeId id) { return nodes[id]; }
  // The stored bytes of the node's name.
  std::string_view name_bytes(NodeId id) const {
    const Node& n = nodes[id];
    return std::string_view(names).substr(n.name_offset, n.name_len());
  }
};

}  // namespace kv
