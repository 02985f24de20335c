// The sunburst of one folder: rings of arcs, each a child's share of the folder's total, the
// small ones lumped into one others arc per parent, folders coloured by their main category.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"

namespace kv {

struct SunburstNode {
  NodeId id = 0;  // an others arc: the folder whose children it lumps together
  uint8_t depth = 0;
  float a0 = 0, a1 = 0;  // fractions of a full turn
  uint8_t cat = 0;
  bool dir = false;
  uint32_t merged = 0;
  uint64_t value = 0;
  std::string name;
};

inline constexpr int kSunburstMaxRings = 6;
inline constexpr float kSunburstMinShare = 0.0025f;

// "alloc" and "files" pick those metrics; any other text is size.
// The arcs sorted by depth, then start; rings must be 1..6.
std::vector<SunburstNode> sunburst_rings(const Tree& tree, NodeId id, int rings, float min_share,
                                         std::string_view metric);

}  // namespace kv
