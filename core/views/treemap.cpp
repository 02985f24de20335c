/*
 * Fits a folder's subtree into a pixel rectangle as nested tiles and packs them into bytes.
 * treemap_answer starts treemap_layout, which picks and merges the children, has squarify place
 * them and calls itself for each folder that opens; all levels append to one TreemapLayout, which
 * encode_treemap then writes out. A filter adds a highlight level per tile: highlight_values sums
 * the matched bytes up the tree, and treemap_highlight_cached keeps the latest result in a slot
 * guarded by its mutex.
 */
#include "core/views/treemap.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/frame/log.h"
#include "core/frame/wtf8.h"

namespace kv {

namespace {

struct Item {
  NodeId node = kNoNode;  // kNoNode: the level's others entry
  double area = 0;
  uint32_t merged = 0;
  uint64_t size_sum = 0;
  uint64_t bytes_sum = 0;  // in the measure the record shows
  uint8_t cat = 0;
  uint8_t any_dir = 0;
  uint8_t hl = 0;
};

// The bytes a record labels: what the map is sized by when that is space on disk, so that a
// sparse file's tile never reads larger than the disk space it takes; the size otherwise.
uint64_t shown_bytes(const Node& n, Metric m) { return m == Metric::Alloc ? n.alloc : n.size; }

// Scales the matched share to one byte, rounding up: 1 of 1000 gives 0.255 and so 1, 500 of 1000
// gives 127.5 and so 128. A size of 0 is divided as 1, so a matched empty file gets 255.
uint8_t highlight_of(uint64_t matched, uint64_t size) {
  if (matched == 0) return 0;
  const double v = std::ceil(static_cast<double>(matched) /
                             static_cast<double>(std::max<uint64_t>(size, 1)) * 255.0);
  // Saturating conversion, then the 1..255 band: any match shows, a full match is 255.
  const uint64_t u = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
  return static_cast<uint8_t>(std::clamp<uint64_t>(u, 1, 255));
}

uint8_t mark_of(const Tree& tree, NodeId id) {
  auto it = tree.tag_map.find(id);
  return it == tree.tag_map.end() ? 0 : it->second;
}

template <class T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Fills the rectangle run by run, each run laid along the shorter side of what is left. A run
// takes in areas as long as its worst aspect ratio does not grow. The areas must be above zero,
// since they are divided by.
std::vector<RectF> squarify(const std::vector<double>& areas, RectF r) {
  std::vector<RectF> out(areas.size());
  double x = r.x, y = r.y, w = r.w, h = r.h;
  size_t i = 0;
  const size_t n = areas.size();
  while (i < n) {
    // Rounding can use up the rectangle before the last areas, so the side has a floor that keeps
    // the ratios from dividing by zero.
    const double side = std::max(std::min(w, h), 1e-9);
    const double s2 = side * side;
    const double a0 = areas[i];
    double sum = a0;
    double worst = std::max(s2 / a0, a0 / s2);
    size_t j = i + 1;
    for (; j < n; ++j) {
      const double c = areas[j];
      const double d = sum + c;
      // The areas descend, so only the run's first and newest tile can be the worst. In a 6 by 4
      // box with areas 12, 6 and 6, the 12 alone has ratio 1.33; adding a 6 gives 18 * 18 / (16 *
      // 6) = 3.375, so the run closes with the 12 in a column 3 wide.
      const double next = std::max(s2 * a0 / (d * d), d * d / (s2 * c));
      if (next > worst) break;
      worst = next;
      sum = d;
    }
    const bool takes_all = j == n;
    if (w >= h) {
      const double cw = h <= 0 ? 0 : (takes_all ? w : sum / h);
      double top = y;
      for (size_t k = i; k < j; ++k) {
        // The last tile of a run takes what is left of the side, so that rounding leaves no gap at
        // the edge.
        const double ih = k + 1 == j ? (y + h) - top : (cw > 0 ? areas[k] / cw : 0);
        out[k] = {static_cast<float>(x), static_cast<float>(top), static_cast<float>(cw),
                  static_cast<float>(ih)};
        top += ih;
      }
      x += cw;
      w -= cw;
    } else {
      const double rh = w <= 0 ? 0 : (takes_all ? h : sum / w);
      double left = x;
      for (size_t k = i; k < j; ++k) {
        const double iw = k + 1 == j ? (x + w) - left : (rh > 0 ? areas[k] / rh : 0);
        out[k] = {static_cast<float>(left), static_cast<float>(y), static_cast<float>(iw),
                  static_cast<float>(rh)};
        left += iw;
      }
      y += rh;
      h -= rh;
    }
    i = j;
  }
  return out;
}

void treemap_layout(const Tree& tree, NodeId id, RectF r, uint8_t depth, const TreemapParams& p,
                    const HighlightValues* hl, TreemapLayout& out) {
  const Node& folder = tree.node(id);
  const uint64_t total = metric_value(folder, p.metric);
  // Written as negations so that a NaN side also draws nothing.
  if (total == 0 || !(r.w >= 1) || !(r.h >= 1)) return;

  ChildList kids = sorted_children(tree, id, SortKey::Size, true);
  if (p.metric != Metric::Size) {
    // Both the cut at min_area and squarify need the children in descending order of the measure
    // that sizes them.
    std::stable_sort(kids.begin(), kids.end(), [&](NodeId a, NodeId b) {
      const uint64_t va = metric_value(tree.node(a), p.metric);
      const uint64_t vb = metric_value(tree.node(b), p.metric);
      return va != vb ? va > vb : a < b;
    });
  }

  const double scale =
      static_cast<double>(r.w) * static_cast<double>(r.h) / static_cast<double>(total);
  std::vector<Item> items;
  uint64_t placed = 0;
  size_t k = 0;
  for (; k < kids.size(); ++k) {
    const uint64_t v = metric_value(tree.node(kids[k]), p.metric);
    const double area = static_cast<double>(v) * scale;
    // With 120000 square pixels for a total of 1200000, a child of 2000 gets 200, less than the
    // default 220. The children after it are no larger, so they are all merged with it.
    if (area < p.min_area) break;
    items.push_back({.node = kids[k], .area = area});
    placed += v;
  }
  if (k < kids.size()) {
    Item others;
    std::array<uint64_t, 10> by_cat{};
    uint64_t hl_sum = 0;
    for (size_t m = k; m < kids.size(); ++m) {
      const Node& c = tree.node(kids[m]);
      ++others.merged;
      others.size_sum += c.size;
      others.bytes_sum += shown_bytes(c, p.metric);
      if (c.is_dir()) others.any_dir = 1;
      by_cat[c.category()] += metric_value(c, p.metric);
      if (hl) hl_sum += (*hl)[kids[m]];
    }
    // The area comes from the folder's total, not from the sum of the merged children. When the
    // placed ones already use up the total, no others entry is added, and the subtraction cannot
    // wrap.
    if (total > placed) {
      others.area = static_cast<double>(total - placed) * scale;
      for (uint8_t c = 1; c < 10; ++c)
        if (by_cat[c] > by_cat[others.cat]) others.cat = c;
      others.hl = hl ? highlight_of(hl_sum, others.size_sum) : 255;
      // Goes in before the first smaller tile to keep the order descending: 1200 lands between
      // 5000 and 800.
      auto at = std::find_if(items.begin(), items.end(),
                             [&](const Item& it) { return it.area < others.area; });
      items.insert(at, others);
    }
  }
  if (items.empty()) return;

  double sum = 0;
  for (const Item& it : items) sum += it.area;
  if (!(sum > 0)) return;
  // Stretches the areas to add up to the rectangle, as squarify expects; a folder total that
  // differs from the sum of the items would otherwise leave a gap or an overflow.
  const double fill = static_cast<double>(r.w) * static_cast<double>(r.h) / sum;
  std::vector<double> areas;
  areas.reserve(items.size());
  for (const Item& it : items) areas.push_back(it.area * fill);
  const std::vector<RectF> boxes = squarify(areas, r);

  const uint8_t header_px = static_cast<uint8_t>(std::clamp(p.header, 0.0f, 255.0f));
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const RectF& b = boxes[i];
    if (b.w < 0.5f || b.h < 0.5f) continue;
    TreemapRect rec;
    rec.x = b.x;
    rec.y = b.y;
    rec.w = b.w;
    rec.h = b.h;
    rec.depth = depth;
    if (it.node == kNoNode) {
      rec.kind = kRectOthers;
      rec.node = id;
      rec.count = it.merged;
      rec.size = static_cast<double>(it.bytes_sum);
      rec.cat = it.cat;
      rec.aux = it.any_dir;
      rec.hl = it.hl;
      out.rects.push_back(rec);
      continue;
    }
    const Node& c = tree.node(it.node);
    rec.node = it.node;
    rec.count = c.is_dir() ? c.files : 1;
    rec.size = static_cast<double>(shown_bytes(c, p.metric));
    rec.cat = c.category();
    rec.mark = mark_of(tree, it.node);
    rec.hl = hl ? highlight_of((*hl)[it.node], c.size) : 255;
    // Smaller tiles go without a name and keep a length of 0.
    if (b.w >= 28 && b.h >= 12) {
      std::string name = lossy_utf8(tree.name_bytes(it.node));
      if (name.size() > 65535) name.resize(65535);
      rec.name_off = static_cast<uint32_t>(out.names.size());
      rec.name_len = static_cast<uint16_t>(name.size());
      out.names += name;
    }
    // With an 18 pixel header a folder must be 34 high to open. The record limit is checked only
    // here, so the children of folders already open are still added.
    const bool opens = c.is_dir() && b.w >= 40 && c.child_count != 0 && b.h >= p.header + 16 &&
                       depth < p.max_depth && out.rects.size() < p.max_rects;
    if (opens) {
      rec.kind = kRectOpened;
      rec.header = header_px;
      out.rects.push_back(rec);
      // The folder's own record is already in the list, so it precedes its contents. A 100 by 80
      // tile with the default header and pad leaves 94 by 59.
      const RectF inner{b.x + p.pad, b.y + p.header, b.w - 2 * p.pad, b.h - p.header - p.pad};
      treemap_layout(tree, it.node, inner, depth == 255 ? depth : static_cast<uint8_t>(depth + 1),
                     p, hl, out);
    } else {
      rec.kind = c.is_dir() ? kRectFolder : kRectFile;
      out.rects.push_back(rec);
    }
  }
}

HighlightValues highlight_values(const Tree& tree, const std::vector<Match>& matches) {
  const size_t n = tree.node_count();
  HighlightValues v(n, 0);
  for (const Match& m : matches) v[m.id] += std::max<uint64_t>(m.size, 1);
  // A tree whose parents all come before their children (every walk builds one) takes the
  // sums up in one backward pass; any other is climbed match by match.
  bool ordered = true;
  for (size_t i = 1; i < n && ordered; ++i) ordered = tree.nodes[i].parent < i;
  if (ordered) {
    // Children have higher ids than their parent here, so going down from the last node each sum
    // is complete when it is passed on. Node 0 has nowhere to pass its own.
    for (size_t i = n; i-- > 1;)
      if (v[i]) v[tree.nodes[i].parent] += v[i];
    return v;
  }
  std::fill(v.begin(), v.end(), 0);
  for (const Match& m : matches) {
    const uint64_t add = std::max<uint64_t>(m.size, 1);
    for (NodeId cur = m.id; cur != kNoNode && cur < n; cur = tree.nodes[cur].parent) v[cur] += add;
  }
  return v;
}

std::vector<uint8_t> encode_treemap(const TreemapLayout& layout) {
  const size_t n = layout.rects.size();
  // Head, records, then all names; name offsets count from the start of the name block. The zero
  // fill leaves bytes 45 to 47 of each record at 0.
  std::vector<uint8_t> out(kTreemapHeadBytes + kTreemapRecordBytes * n + layout.names.size(), 0);
  put<uint32_t>(out.data(), static_cast<uint32_t>(n));
  put<uint32_t>(out.data() + 4, static_cast<uint32_t>(layout.names.size()));
  uint8_t* p = out.data() + kTreemapHeadBytes;
  for (const TreemapRect& r : layout.rects) {
    put<float>(p + 0, r.x);
    put<float>(p + 4, r.y);
    put<float>(p + 8, r.w);
    put<float>(p + 12, r.h);
    put<uint32_t>(p + 16, r.node);
    put<uint32_t>(p + 20, r.count);
    put<uint32_t>(p + 24, r.name_off);
    put<uint16_t>(p + 28, r.name_len);
    p[30] = r.kind;
    p[31] = r.depth;
    put<double>(p + 32, r.size);
    p[40] = r.cat;
    p[41] = r.header;
    p[42] = r.aux;
    p[43] = r.mark;
    p[44] = r.hl;
    p += kTreemapRecordBytes;
  }
  if (!layout.names.empty()) std::memcpy(p, layout.names.data(), layout.names.size());
  return out;
}

std::vector<uint8_t> treemap_answer(const Tree& tree, NodeId id, float width, float height,
                                    Metric metric, const HighlightValues* hl) {
  TreemapLayout layout;
  if (std::isfinite(width) && std::isfinite(height) && width >= 1 && height >= 1) {
    TreemapParams p;
    p.metric = metric;
    treemap_layout(tree, id, {0, 0, width, height}, 0, p, hl, layout);
  }
  return encode_treemap(layout);
}

TreemapHighlightCache& treemap_highlight_cache() {
  // Never deleted, so it remains usable while the process shuts down.
  static TreemapHighlightCache* cache = new TreemapHighlightCache();
  return *cache;
}

std::shared_ptr<const HighlightValues> treemap_highlight_cached(TreemapHighlightCache& cache,
                                                                uint64_t index_generation,
                                                                const Tree& tree,
                                                                const Query& filter) {
  std::string text = query_debug(filter);
  {
    // The lock ends before the matching, so two callers that both miss each compute the values,
    // and the later one to finish fills the slot.
    std::lock_guard lk(cache.mutex);
    if (cache.filled && cache.index_generation == index_generation &&
        cache.tree_generation == tree.generation && cache.filter_text == text)
      return cache.values;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Match> matches = match_nodes(tree, filter);
  auto values = std::make_shared<const HighlightValues>(highlight_values(tree, matches));
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log_line("filter", "treemap highlight: " + std::to_string(matches.size()) + " items in " +
                         std::to_string(static_cast<uint64_t>(ms)) + " ms");
  std::lock_guard lk(cache.mutex);
  cache.filled = true;
  cache.index_generation = index_generation;
  cache.tree_generation = tree.generation;
  cache.filter_text = std::move(text);
  // Callers share ownership, so values handed out earlier outlive their replacement in the slot.
  cache.values = values;
  return values;
}

}  // namespace kv
