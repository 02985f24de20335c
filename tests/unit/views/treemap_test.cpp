/*
 * Checks the treemap from the layout of rectangles to the bytes sent to the page. treemap_layout
 * writes a flat list of records in which an opened folder is followed by what lies inside it, and
 * encode_treemap packs that list and its shared name string into one buffer. Highlight values are
 * worked out separately from the nodes a filter matches, can be cached, and are handed to the
 * layout as an optional input. Small hand-made trees pin exact limits, and generated trees check
 * nesting, coverage and proportion.
 */
#include "core/views/treemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

struct Decoded {
  uint32_t n = 0, l = 0;
};

// Reads the two leading 32-bit numbers, the record count and the length of the name bytes. The
// buffer must hold at least 8 bytes; memcpy avoids any need for alignment.
Decoded head_of(const std::vector<uint8_t>& b) {
  Decoded d;
  std::memcpy(&d.n, b.data(), 4);
  std::memcpy(&d.l, b.data() + 4, 4);
  return d;
}

// The metric argument overwrites the one in p, so setting p.metric has no effect. depth is the
// level given to the first records, which lets a test act as if already nested.
TreemapLayout layout_of(const Tree& t, NodeId id, RectF r, Metric m = Metric::Size,
                        const HighlightValues* hl = nullptr, uint8_t depth = 0,
                        TreemapParams p = {}) {
  p.metric = m;
  TreemapLayout out;
  treemap_layout(t, id, r, depth, p, hl, out);
  return out;
}

NodeId id_of(const Tree& t, const std::string& rel) { return *find_by_path(t, "/data/" + rel); }

TEST(Treemap, DegenerateRequestsGiveTheEmptyAnswer) {
  Tree t = TreeBuilder()
               .file("a.bin", 5000)
               .dir("empty")
               .dir("nofiles/inner")
               .file("big/x.bin", 800)
               .file("big/y.bin", 200)
               .build();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    NodeId id;
    float w, h;
    Metric m;
  } cases[] = {
      {"a file", id_of(t, "a.bin"), 500, 500, Metric::Size},
      {"an empty folder", id_of(t, "empty"), 500, 500, Metric::Size},
      {"files of a folder holding only empty folders", id_of(t, "nofiles"), 500, 500,
       Metric::Files},
      {"width below 1", 0, 0.99f, 500, Metric::Size},
      {"height below 1", 0, 500, 0, Metric::Size},
      {"infinite width", 0, inf, 500, Metric::Size},
      {"NaN height", 0, 500, nan, Metric::Size},
      {"negative infinity", 0, -inf, -inf, Metric::Size},
  };
  for (const Case& c : cases) {
    // The empty answer is not an empty buffer: it is the 8-byte head with both counts at zero,
    // which a decoder can still read.
    auto b = treemap_answer(t, c.id, c.w, c.h, c.m, nullptr);
    EXPECT_EQ(b, std::vector<uint8_t>(8, 0)) << c.what;
  }
  // The layout itself refuses a NaN side too, not only the request.
  EXPECT_TRUE(layout_of(t, 0, {0, 0, nan, 100}).rects.empty());
}

TEST(Treemap, AllChildrenTooSmallGiveOneOthersBoxOverTheWholeArea) {
  TreeBuilder b;
  for (int i = 0; i < 300; ++i) b.file("f" + std::to_string(i), 10);
  b.dir("sub").file("sub/g", 10);
  Tree t = b.build();
  // The 301 equal children would get 10,000 / 301, or about 33 square pixels each, well below the
  // 220 that the generated-tree test takes as the least for a box of its own. All of them are
  // therefore merged, and the box carries the id of the folder they belong to.
  auto out = layout_of(t, 0, {0, 0, 100, 100});
  ASSERT_EQ(out.rects.size(), 1u);
  const TreemapRect& r = out.rects[0];
  EXPECT_EQ(r.kind, kRectOthers);
  EXPECT_EQ(r.node, 0u);
  EXPECT_EQ(r.count, 301u);
  EXPECT_EQ(r.size, 3010.0);
  EXPECT_EQ(r.aux, 1);  // a folder is among the merged
  // On disk the merged box counts the blocks of its items: 301 files of one 4 KiB block each.
  EXPECT_EQ(layout_of(t, 0, {0, 0, 100, 100}, Metric::Alloc).rects.at(0).size, 301.0 * 4096);
  EXPECT_EQ(r.name_len, 0);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.w, 100);
  EXPECT_EQ(r.h, 100);
}

TEST(Treemap, OrderMetricAndMergedChildren) {
  // Under "files" the empty folder has area 0 and is merged, but the placed children already
  // hold the whole value, so no others box appears.
  Tree t = TreeBuilder()
               .file("a/1", 10)
               .file("a/2", 10)
               .file("b/1", 10)
               .file("b/2", 10)
               .dir("c-empty")
               .file("z", 4)
               .file("y", 4)
               .build();
  auto files = layout_of(t, 0, {0, 0, 300, 200}, Metric::Files);
  for (const auto& r : files.rects) {
    EXPECT_NE(r.kind, kRectOthers);
    EXPECT_NE(r.node, id_of(t, "c-empty"));
  }
  // Equal values: the smaller id first; a record's bytes are the space on disk under that
  // metric (a 10-byte file takes 4 KiB here) and the size under the other two.
  for (Metric m : {Metric::Size, Metric::Alloc, Metric::Files}) {
    auto out = layout_of(t, 0, {0, 0, 300, 200}, m);
    // Children of opened folders stand between the top records in the list, so only depth 0 shows
    // the order of a and b, which tie under all three metrics.
    std::vector<NodeId> top;
    for (const auto& r : out.rects)
      if (r.depth == 0) top.push_back(r.node);
    ASSERT_GE(top.size(), 2u);
    EXPECT_LT(top[0], top[1]) << static_cast<int>(m);
    for (const auto& r : out.rects)
      if (r.kind != kRectOthers) {
        const Node& n = t.node(r.node);
        EXPECT_EQ(r.size, static_cast<double>(m == Metric::Alloc ? n.alloc : n.size));
      }
  }
}

TEST(Treemap, NamesAndOpeningFollowTheRectangleSize) {
  Tree t = TreeBuilder().file("d/x", 100).file("d/y", 100).build();
  const NodeId d = id_of(t, "d");
  struct Case {
    RectF r;
    uint8_t depth;
    uint8_t kind;
    bool named;
  } cases[] = {
      {{0, 0, 40, 34}, 0, kRectOpened, true},    {{0, 0, 40, 34}, 1, kRectOpened, true},
      {{0, 0, 40, 34}, 2, kRectFolder, true},    {{0, 0, 39.9f, 34}, 0, kRectFolder, true},
      {{0, 0, 40, 33.9f}, 0, kRectFolder, true}, {{0, 0, 27.9f, 100}, 0, kRectFolder, false},
      {{0, 0, 28, 12}, 0, kRectFolder, true},
  };
  // A folder opens from 40 by 34 upwards and only at depths 0 and 1; a name needs 28 by 12. At
  // exactly 40 by 34 the inside is 34 by 13, or 442 square pixels, so the two equal children get
  // 221 each, just above the least area of 220, and stay separate.
  for (const Case& c : cases) {
    auto out = layout_of(t, 0, c.r, Metric::Size, nullptr, c.depth);
    ASSERT_FALSE(out.rects.empty());
    const TreemapRect& r = out.rects[0];
    EXPECT_EQ(r.node, d);
    EXPECT_EQ(r.kind, c.kind) << c.r.w << "x" << c.r.h << " depth " << int(c.depth);
    EXPECT_EQ(r.name_len > 0, c.named) << c.r.w << "x" << c.r.h;
    if (c.kind == kRectOpened) {
      EXPECT_EQ(r.header, 18);
      ASSERT_EQ(out.rects.size(), 3u);
      // The two children fill (x + 3, y + 18, w - 6, h - 21).
      float minx = 1e9, miny = 1e9, maxx = 0, maxy = 0;
      for (size_t i = 1; i < 3; ++i) {
        const auto& k = out.rects[i];
        EXPECT_EQ(k.depth, c.depth + 1);
        minx = std::min(minx, k.x);
        miny = std::min(miny, k.y);
        maxx = std::max(maxx, k.x + k.w);
        maxy = std::max(maxy, k.y + k.h);
      }
      EXPECT_FLOAT_EQ(minx, 3);
      EXPECT_FLOAT_EQ(miny, 18);
      EXPECT_FLOAT_EQ(maxx, 37);
      EXPECT_FLOAT_EQ(maxy, 31);
    } else {
      EXPECT_EQ(r.header, 0);
      EXPECT_EQ(out.rects.size(), 1u);
    }
  }
  auto named = layout_of(t, 0, {0, 0, 28, 12});
  EXPECT_EQ(named.names.substr(named.rects[0].name_off, named.rects[0].name_len), "d");
}

TEST(Treemap, RecordCapOnlyStopsFoldersFromOpening) {
  TreeBuilder b;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) b.file("d" + std::to_string(i) + "/f" + std::to_string(j), 100);
  Tree t = b.build();
  TreemapParams p;
  p.max_rects = 2;
  // The first folder opens and brings the count to 4 with its three files. The other three then
  // find the cap of 2 passed and stay closed, but they are still recorded, so the list ends with 7
  // records.
  auto out = layout_of(t, 0, {0, 0, 600, 600}, Metric::Size, nullptr, 0, p);
  int opened = 0, closed = 0;
  for (const auto& r : out.rects) {
    opened += r.kind == kRectOpened;
    closed += r.kind == kRectFolder;
  }
  EXPECT_EQ(opened, 1);  // after it and its three files, the count is past the cap
  EXPECT_EQ(closed, 3);
  EXPECT_GT(out.rects.size(), p.max_rects);
}

// Random trees of up to three levels with sizes spread from empty to large.
Tree random_tree(unsigned seed) {
  std::mt19937 rng(seed);
  TreeBuilder b;
  std::uniform_int_distribution<int> fan(1, 25), kind(0, 9), exp(0, 30);
  int n = 0;
  // exp is drawn twice: the first draw gives an empty file about once in 31 calls, the second sets
  // the power of two. The remainder added keeps sizes from being exact powers.
  auto size = [&] { return exp(rng) == 0 ? 0 : (uint64_t{1} << exp(rng)) + rng() % 1000; };
  const int top = fan(rng);
  for (int i = 0; i < top; ++i) {
    std::string d = "d" + std::to_string(i);
    if (kind(rng) < 3) {
      b.file(d + ".bin", size());
      continue;
    }
    const int k = fan(rng);
    for (int j = 0; j < k; ++j) {
      std::string e = d + "/e" + std::to_string(j);
      if (kind(rng) < 6) {
        b.file(e + ".bin", size());
      } else {
        const int m = fan(rng);
        for (int q = 0; q < m; ++q) b.file(e + "/f" + std::to_string(q + n++), size());
      }
    }
  }
  return b.build();
}

TEST(Treemap, GeneratedTreesNestFillAndScale) {
  const RectF sizes[] = {{0, 0, 1920, 1080}, {0, 0, 300, 700}, {0, 0, 97.5f, 64}};
  for (unsigned seed = 1; seed <= 30; ++seed) {
    const Tree t = random_tree(seed);
    for (const RectF& area : sizes) {
      for (Metric m : {Metric::Size, Metric::Files}) {
        auto out = layout_of(t, 0, area, m);
        // The inner rectangle each depth's records lie in: the area, then the last opened box.
        std::vector<RectF> inner{area};
        std::vector<uint64_t> value{metric_value(t.node(0), m)};
        std::vector<std::vector<const TreemapRect*>> sib(1);
        // Checks the finished siblings of one level against the box around them, then clears them
        // for the next folder at that depth. It may run only when no further record can join the
        // level, since the coverage check needs them all.
        auto check_level = [&](size_t d) {
          const RectF& box = inner[d];
          double filled = 0, ratio = -1;
          for (const TreemapRect* r : sib[d]) {
            filled += double(r->w) * r->h;
            if (r->kind != kRectOthers) {
              EXPECT_GE(double(r->w) * r->h, 220 * (1 - 1e-3)) << "seed " << seed;
              // Area per unit of the metric must be the same for all siblings. The first one sets
              // the scale, with -1 meaning none yet, and the others may differ by 0.2 per cent.
              double q = double(r->w) * r->h / double(metric_value(t.node(r->node), m));
              if (ratio < 0) ratio = q;
              EXPECT_NEAR(q / ratio, 1.0, 2e-3) << "seed " << seed;
            }
            for (const TreemapRect* o : sib[d]) {
              if (o == r) continue;
              // Boxes overlap only if they do so on both axes; neighbours sharing an edge reach
              // about 0 on one of them.
              double ox = std::min(r->x + r->w, o->x + o->w) - std::max(r->x, o->x);
              double oy = std::min(r->y + r->h, o->y + o->h) - std::max(r->y, o->y);
              EXPECT_FALSE(ox > 1e-3 && oy > 1e-3) << "siblings overlap, seed " << seed;
            }
          }
          // Only skipped slivers, under half a pixel across, may leave area uncovered.
          if (!sib[d].empty()) {
            const double box_area = double(box.w) * box.h;
            EXPECT_LE(filled, box_area * (1 + 1e-4)) << "seed " << seed;
            // The slack is a strip one pixel wide along the longer side, plus a rounding margin.
            // For 1920 by 1080 that is 1920 + 207 out of 2,073,600 square pixels.
            EXPECT_GE(filled, box_area * (1 - 1e-4) - std::max(box.w, box.h)) << "seed " << seed;
          }
          sib[d].clear();
        };
        for (const TreemapRect& r : out.rects) {
          // A record at a lesser depth means the deeper folders are complete, so their levels are
          // checked and dropped first. With three levels open, a record at depth 0 closes levels 2
          // and 1, leaving inner[0] as its box.
          while (inner.size() > size_t(r.depth) + 1) {
            check_level(inner.size() - 1);
            inner.pop_back();
            sib.pop_back();
          }
          const RectF& box = inner[r.depth];
          const float e = 1e-3f;
          EXPECT_GE(r.x, box.x - e);
          EXPECT_GE(r.y, box.y - e);
          EXPECT_LE(r.x + r.w, box.x + box.w + e) << "seed " << seed;
          EXPECT_LE(r.y + r.h, box.y + box.h + e) << "seed " << seed;
          sib[r.depth].push_back(&r);
          if (r.kind == kRectOpened) {
            // The border and header taken off here must match what the layout uses for an opened
            // folder. box may dangle after this push, so it must not be read below.
            inner.push_back({r.x + 3, r.y + 18, r.w - 6, r.h - 21});
            sib.emplace_back();
          }
        }
        // No record follows the last ones to close their levels, so this does it, down to the
        // root.
        while (!inner.empty()) {
          check_level(inner.size() - 1);
          inner.pop_back();
        }
      }
    }
  }
}

TEST(Treemap, HighlightFollowsTheMatchedBytes) {
  Tree t = TreeBuilder()
               .file("docs/report.pdf", 3000)
               .file("docs/empty.pdf", 0)
               .file("docs/notes.txt", 1000)
               .file("video.mkv", 4000)
               .build();
  const RectF area{0, 0, 400, 300};
  // Gives -1 when the entry has no record, which cannot be mistaken for a highlight of 0.
  auto hl_of = [&](const TreemapLayout& out, const std::string& rel) {
    for (const auto& r : out.rects)
      if (r.node == id_of(t, rel)) return int(r.hl);
    return -1;
  };
  EXPECT_EQ(hl_of(layout_of(t, 0, area), "docs"), 255);  // no filter

  Query none;
  none.text = "nothing-is-called-this";
  auto v0 = highlight_values(t, match_nodes(t, none));
  for (const auto& r : layout_of(t, 0, area, Metric::Size, &v0).rects) EXPECT_EQ(r.hl, 0);

  Query pdf;
  pdf.exts = {"pdf"};
  auto v = highlight_values(t, match_nodes(t, pdf));
  EXPECT_EQ(v[id_of(t, "docs")], 3001u);  // the empty match counts one byte
  EXPECT_EQ(v[0], 3001u);
  auto out = layout_of(t, 0, area, Metric::Size, &v);
  // docs has 3001 matched out of 4000 bytes: 3001 / 4000 * 255 is 191.3, rounded up to 192.
  EXPECT_EQ(hl_of(out, "docs"), int(std::ceil(3001.0 / 4000 * 255)));
  EXPECT_EQ(hl_of(out, "docs/report.pdf"), 255);
  EXPECT_EQ(hl_of(out, "video.mkv"), 0);

  Query empty_only;
  empty_only.text = "empty.pdf";
  auto ve = highlight_values(t, match_nodes(t, empty_only));
  // One counted byte of 4000 comes to 0.06 on the scale. Rounding up makes it 1, so a folder with
  // a match never looks like one without.
  EXPECT_EQ(hl_of(layout_of(t, 0, area, Metric::Size, &ve), "docs"), 1);
}

TEST(Treemap, HighlightCacheIsKeyedOnTheTreeGeneration) {
  Tree t = TreeBuilder().file("a/x1.log", 100).file("a/x2.log", 50).file("b/y.txt", 10).build();
  TreemapHighlightCache cache;
  Query q;
  q.exts = {"log"};
  // The log line is written when values are computed, so a single line for two calls proves that
  // the second came from the cache.
  testing::internal::CaptureStderr();
  auto first = treemap_highlight_cached(cache, 7, t, q);
  auto again = treemap_highlight_cached(cache, 7, t, q);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, again);
  EXPECT_NE(log.find("[filter] treemap highlight: 2 items in "), std::string::npos) << log;
  EXPECT_EQ(log.find("treemap highlight", log.find("treemap highlight") + 1), std::string::npos);

  // A delete leaves the node count as it was; the values must still change.
  const size_t count = t.node_count();
  // Removal leaves the node in place, so a cache that looked only at the index number and the node
  // count would return the old values, 150 for folder a where 50 is now right.
  remove_subtree(t, id_of(t, "a/x1.log"));
  ASSERT_EQ(t.node_count(), count);
  auto after = treemap_highlight_cached(cache, 7, t, q);
  EXPECT_NE(after, first);
  EXPECT_EQ((*after)[id_of(t, "a")], 50u);
  EXPECT_EQ((*first)[id_of(t, "a")], 150u);  // an older holder keeps its values

  // Another index or another filter misses too.
  EXPECT_NE(treemap_highlight_cached(cache, 8, t, q), after);
  Query q2 = q;
  q2.min_size = 1;
  // Both log files are larger than one byte, so q2 matches the same items as q. The second call
  // has to return the entry made by the first.
  auto other = treemap_highlight_cached(cache, 8, t, q2);
  EXPECT_EQ(treemap_highlight_cached(cache, 8, t, q2), other);
}

TEST(Treemap, HighlightValuesClimbTreesOfAnyIdOrder) {
  // Parents after their children, as a file-table build may leave them.
  Tree t;
  t.names = "/rabc";
  auto add = [&](uint32_t parent, uint16_t dir, uint64_t size, uint32_t off) {
    Node n;
    n.parent = parent;
    n.size = size;
    n.name_offset = off;
    n.flags = static_cast<uint16_t>(1 | dir);
    t.nodes.push_back(n);
  };
  // Node 1 has a parent with a higher id. A single pass from the last id to the first would add
  // folder 2 to the root before node 1 had reached it, and the root would end at 1. The right sum
  // is 7 from node 1 plus 1 for the empty match, which is 8.
  add(kNoNode, kFlagDir, 0, 0);  // 0 root
  add(2, 0, 7, 2);               // 1 file inside 2
  add(0, kFlagDir, 0, 3);        // 2 folder
  add(0, 0, 0, 4);               // 3 empty file
  // Each match is a pair of size and node id.
  auto v = highlight_values(t, {{7, 1}, {0, 3}});
  EXPECT_EQ(v, (HighlightValues{8, 7, 7, 1}));
}

// The golden answer is written by hand from the record table (tests/fixtures/treemap_golden.py);
// the page's decoder reads the same file.
TEST(Treemap, EncoderMatchesTheGoldenBuffer) {
  const std::string dir = std::string(std::getenv("KV_SOURCE_DIR")) + "/tests/fixtures/";
  std::ifstream bin(dir + "treemap_golden.bin", std::ios::binary);
  ASSERT_TRUE(bin) << dir;
  // Stream-buffer iterators copy raw bytes without skipping whitespace. The extra parentheses keep
  // the line from being parsed as a function declaration.
  std::vector<uint8_t> golden((std::istreambuf_iterator<char>(bin)), {});
  std::ifstream js(dir + "treemap_golden.json");
  json doc = json::parse(js);
  TreemapLayout layout;
  for (const auto& r : doc["rects"]) {
    TreemapRect x;
    x.x = r["x"];
    x.y = r["y"];
    x.w = r["w"];
    x.h = r["h"];
    x.node = r["node"];
    x.count = r["count"];
    x.kind = r["kind"];
    x.depth = r["depth"];
    x.size = r["size"];
    x.cat = r["cat"];
    x.header = r["header"];
    x.aux = r["aux"];
    x.mark = r["mark"];
    x.hl = r["hl"];
    const std::string name = r["name"];
    // Names are joined in record order, and that order decides the expected bytes. A record
    // without a name keeps its default offset and length.
    if (!name.empty()) {
      x.name_off = static_cast<uint32_t>(layout.names.size());
      x.name_len = static_cast<uint16_t>(name.size());
      layout.names += name;
    }
    layout.rects.push_back(x);
  }
  EXPECT_EQ(encode_treemap(layout), golden);
  const Decoded d = head_of(golden);
  // The head takes 8 bytes, each record 48, and the names fill the rest with no padding.
  EXPECT_EQ(golden.size(), 8 + 48 * d.n + d.l);
}

}  // namespace
}  // namespace kv
