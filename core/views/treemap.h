// The treemap of one folder: squarified nested rectangles, the per-node matched bytes of a
// filter with their one-entry cache, and the packed binary answer the page decodes.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/index/child_order.h"
#include "core/index/search.h"
#include "core/index/tree.h"

namespace kv {

struct TreemapParams {
  uint64_t max_rects = 25000;  // folders stop opening past this many records; not a cap
  float header = 18.0f;        // title band of an opened folder
  float pad = 3.0f;            // inner margin of an opened folder, left, right and bottom
  float min_area = 220.0f;     // square pixels below which a child is merged into others
  uint8_t max_depth = 2;
  Metric metric = Metric::Size;
};

inline constexpr uint8_t kRectFile = 0;
inline constexpr uint8_t kRectOpened = 1;
inline constexpr uint8_t kRectOthers = 2;
inline constexpr uint8_t kRectFolder = 3;

struct TreemapRect {
  float x = 0, y = 0, w = 0, h = 0;
  uint32_t node = 0;
  uint32_t count = 0;
  uint32_t name_off = 0;
  uint16_t name_len = 0;
  uint8_t kind = 0;
  uint8_t depth = 0;
  double size = 0;  // bytes: allocated under the on-disk metric, else the size
  uint8_t cat = 0;
  uint8_t header = 0;
  uint8_t aux = 0;
  uint8_t mark = 0;
  uint8_t hl = 0;
};

// The size of one record of the binary answer, and of its head of two counts.
inline constexpr size_t kTreemapRecordBytes = 48;
inline constexpr size_t kTreemapHeadBytes = 8;

struct RectF {
  float x = 0, y = 0, w = 0, h = 0;
};

struct TreemapLayout {
  std::vector<TreemapRect> rects;
  std::string names;  // UTF-8, in record order
};

// Matched bytes in each node's subtree, indexed by node id.
using HighlightValues = std::vector<uint64_t>;

// One rectangle per area, in the order of the areas (descending, adding up to w x h).
std::vector<RectF> squarify(const std::vector<double>& areas, RectF r);

// Appends the records of the node's children, and of the folders opened below them, to out.
// The highlight values, when given, must cover every node of the tree.
void treemap_layout(const Tree& tree, NodeId id, RectF r, uint8_t depth, const TreemapParams& p,
                    const HighlightValues* hl, TreemapLayout& out);

// Each match adds max(size, 1) to itself and every ancestor.
HighlightValues highlight_values(const Tree& tree, const std::vector<Match>& matches);

std::vector<uint8_t> encode_treemap(const TreemapLayout& layout);

// The whole answer for a drawing area: empty (two zero counts) when a side is below 1 or not
// a finite number.
std::vector<uint8_t> treemap_answer(const Tree& tree, NodeId id, float width, float height,
                                    Metric metric, const HighlightValues* hl);

struct TreemapHighlightCache {
  std::mutex mutex;
  bool filled = false;
  uint64_t index_generation = 0;
  // The tree's generation counter, not its node count: removed nodes stay in the array, so
  // a delete keeps the count while the matches change.
  uint64_t tree_generation = 0;
  std::string filter_text;
  std::shared_ptr<const HighlightValues> values;
};

// The process-wide slot the treemap command uses.
TreemapHighlightCache& treemap_highlight_cache();

// The values for (index generation, tree generation, the filter's text form), from the slot or
// computed afresh; a fresh computation writes one "filter" log line. The caller holds the
// index lock; the slot's own lock is never held while matching.
std::shared_ptr<const HighlightValues> treemap_highlight_cached(TreemapHighlightCache& cache,
                                                                uint64_t index_generation,
                                                                const Tree& tree,
                                                                const Query& filter);

}  // namespace kv
