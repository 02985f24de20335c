/*
 * Computes difference hashes of pictures and compares them. image_dhash reduces an opaque picture
 * to a 9 x 9 grey grid through resize_area and to_grey8, then sets a bit where a cell is brighter
 * than its right or lower neighbour. Pictures with transparent pixels go through TransparentGrid
 * and grid_hash instead. image_segment_hashes hashes four strips along the longer side, which
 * images_similar compares when either picture is long.
 */
#include "core/media/dhash.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <vector>

namespace kv::media {
namespace {

// The edges of one output cell along one side, in single precision as the hash rule fixes.
struct Span {
  // The cell takes the source pixels from c0 up to, but not including, c1.
  uint32_t c0 = 0;
  uint32_t c1 = 0;
  float frac = 0;  // weight of c1 against c1 - 1 when the span is empty
  bool empty() const { return c0 == c1; }
};

// Reducing 20 pixels to 9, cell 1 runs from 2.22 to 4.44 and takes pixels 3 and 4. Enlarging 4 to
// 9, cell 1 runs from 0.44 to 0.89, so both edges round up to 1 and the span is empty; frac is
// then 0.67, the weight of pixel 1 against pixel 0.
Span cell_span(uint32_t src, uint32_t dst, uint32_t i) {
  const float r = static_cast<float>(src) / static_cast<float>(dst);
  const float start = static_cast<float>(i) * r;
  const float end = start + r;
  Span s;
  // The cap at src - 1 keeps c1 readable when the span is empty. A span that starts at 0 always
  // ends at 1 or later, so an empty one also has a pixel at c1 - 1.
  s.c0 = std::min(static_cast<uint32_t>(std::ceil(start)), src - 1);
  s.c1 = std::clamp(static_cast<uint32_t>(std::ceil(end)), s.c0, src);
  s.frac = ((start - std::floor(start)) + (end - std::floor(end))) / 2.0f;
  return s;
}

template <class T>
void resize_into(const Image& img, Image& out, std::vector<T>& dst) {
  const uint32_t ch = img.channels;
  const uint64_t max = img.channel_max();
  std::vector<Span> xs(out.width), ys(out.height);
  for (uint32_t x = 0; x < out.width; ++x) xs[x] = cell_span(img.width, out.width, x);
  for (uint32_t y = 0; y < out.height; ++y) ys[y] = cell_span(img.height, out.height, y);
  // The mean of one channel over columns [x0, x1) of row y, and over rows [y0, y1) of column x.
  auto row_mean = [&](uint32_t y, uint32_t x0, uint32_t x1, uint32_t c) {
    uint64_t sum = 0;
    for (uint32_t x = x0; x < x1; ++x) sum += img.at(x, y, c);
    return static_cast<float>(sum) / static_cast<float>(x1 - x0);
  };
  auto col_mean = [&](uint32_t x, uint32_t y0, uint32_t y1, uint32_t c) {
    uint64_t sum = 0;
    for (uint32_t y = y0; y < y1; ++y) sum += img.at(x, y, c);
    return static_cast<float>(sum) / static_cast<float>(y1 - y0);
  };
  for (uint32_t y = 0; y < out.height; ++y) {
    const Span& sy = ys[y];
    for (uint32_t x = 0; x < out.width; ++x) {
      const Span& sx = xs[x];
      T* o = dst.data() + (size_t{y} * out.width + x) * ch;
      for (uint32_t c = 0; c < ch; ++c) {
        uint64_t v = 0;
        if (!sx.empty() && !sy.empty()) {
          uint64_t sum = 0;
          for (uint32_t yy = sy.c0; yy < sy.c1; ++yy)
            for (uint32_t xx = sx.c0; xx < sx.c1; ++xx) sum += img.at(xx, yy, c);
          const uint64_t n = uint64_t(sx.c1 - sx.c0) * (sy.c1 - sy.c0);
          // Rounds to nearest (a sum of 11 over 4 pixels gives 3), whereas the blended branches
          // below truncate.
          v = (sum + n / 2) / n;
        } else if (sx.empty() && !sy.empty()) {
          // No source column belongs to this cell, so it blends the columns on either side, each
          // averaged over the cell's rows.
          const float a = col_mean(sx.c1 - 1, sy.c0, sy.c1, c);
          const float b = col_mean(sx.c1, sy.c0, sy.c1, c);
          v = static_cast<uint64_t>((1.0f - sx.frac) * a + sx.frac * b);
        } else if (!sx.empty()) {
          const float a = row_mean(sy.c1 - 1, sx.c0, sx.c1, c);
          const float b = row_mean(sy.c1, sx.c0, sx.c1, c);
          v = static_cast<uint64_t>((1.0f - sy.frac) * a + sy.frac * b);
        } else {
          // Both spans are empty, so the four surrounding pixels are blended with weights that add
          // up to one.
          const float fx = sx.frac, fy = sy.frac;
          const float p00 = float(img.at(sx.c1 - 1, sy.c1 - 1, c));
          const float p10 = float(img.at(sx.c1, sy.c1 - 1, c));
          const float p01 = float(img.at(sx.c1 - 1, sy.c1, c));
          const float p11 = float(img.at(sx.c1, sy.c1, c));
          v = static_cast<uint64_t>((1 - fx) * (1 - fy) * p00 + fx * (1 - fy) * p10 +
                                    (1 - fx) * fy * p01 + fx * fy * p11);
        }
        o[c] = static_cast<T>(std::min(v, max));
      }
    }
  }
}

constexpr float kWr = 0.21264784f;
constexpr float kWg = 0.71517920f;
constexpr float kWb = 0.072173037f;

uint8_t grey_from_unit(float r, float g, float b) {
  // The order of the additions matters: float sums depend on grouping, and another order could tip
  // a value near a half to the next grey level.
  const float y = ((0.0f + kWr * r) + kWg * g) + kWb * b;
  const float v = std::round(y * 255.0f);
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

Image resize_area(const Image& img, uint32_t width, uint32_t height) {
  Image out = blank_image(width, height, img.channels, img.bits);
  // cell_span divides by the target size and subtracts one from the source size, so neither may be
  // zero.
  if (img.width == 0 || img.height == 0 || width == 0 || height == 0) return out;
  if (img.bits == 16)
    resize_into(img, out, out.px16);
  else
    resize_into(img, out, out.px8);
  return out;
}

uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
  // Scales as to_grey8 does for 8-bit samples, so a colour gives the same grey through either.
  constexpr float s = 1.0f / 255.0f;
  return grey_from_unit(float(r) * s, float(g) * s, float(b) * s);
}

Image to_grey8(const Image& img) {
  Image out = blank_image(img.width, img.height, 1, 8);
  const size_t n = size_t{img.width} * img.height;
  const float s = img.bits == 16 ? 1.0f / 65535.0f : 1.0f / 255.0f;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = i * img.channels;
    auto ch = [&](size_t c) -> uint32_t {
      return img.bits == 16 ? img.px16[at + c] : img.px8[at + c];
    };
    // Without colour the first channel is already grey. As 65535 = 255 * 257, dividing by 257 with
    // 128 added rounds to nearest: 1000 gives 1128 / 257 = 4. An alpha channel is ignored here.
    if (!img.colour())
      out.px8[i] =
          img.bits == 16 ? static_cast<uint8_t>((ch(0) + 128) / 257) : static_cast<uint8_t>(ch(0));
    else
      out.px8[i] = grey_from_unit(float(ch(0)) * s, float(ch(1)) * s, float(ch(2)) * s);
  }
  return out;
}

namespace {

// Looks for one sample below full alpha. A picture whose alpha is full throughout takes the
// ordinary path and hashes like the same picture without that channel.
bool has_transparency(const Image& img) {
  if (img.channels != 2 && img.channels != 4) return false;
  const size_t n = size_t{img.width} * img.height;
  const uint32_t a = img.channels - 1u;
  const uint32_t max = img.channel_max();
  for (size_t i = 0; i < n; ++i) {
    const size_t at = i * img.channels + a;
    if ((img.bits == 16 ? img.px16[at] : img.px8[at]) != max) return true;
  }
  return false;
}

// The cells of the 9 x 9 grid that source column (or row) i covers, with the share of a cell
// it covers.
struct Share {
  uint32_t cell = 0;
  double part = 0;
};
// Shares are measured in cells. With 4 source pixels each spans 2.25 cells, so pixel 1 runs from
// 2.25 to 4.5 and gives 0.75 to cell 2, 1 to cell 3 and 0.5 to cell 4.
std::vector<std::vector<Share>> cell_shares(uint32_t src) {
  std::vector<std::vector<Share>> out(src);
  const double step = 9.0 / src;
  for (uint32_t i = 0; i < src; ++i) {
    const double a = i * step, b = (i + 1) * step;
    for (uint32_t c = static_cast<uint32_t>(a); c < 9 && c < b; ++c) {
      const double part = std::min(b, c + 1.0) - std::max(a, static_cast<double>(c));
      if (part > 0) out[i].push_back({c, part});
    }
  }
  return out;
}

// A picture with transparent parts, reduced to its 9 x 9 grid as it looks laid over a plain
// background. The cells' edges are exact (a pixel on an edge counts in both cells by its
// share), because its flat background and sharp edges make the whole-pixel edges of the
// opaque reduction swing a halved copy's cells by several grey levels.
class TransparentGrid {
 public:
  explicit TransparentGrid(const Image& img) : colour_(img.colour()) {
    const auto xs = cell_shares(img.width), ys = cell_shares(img.height);
    const double max = img.channel_max();
    const uint32_t alpha = img.channels - 1u, colours = colour_ ? 3u : 1u;
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        const double a = img.at(x, y, alpha) / max;
        double c[3] = {0, 0, 0};
        // Colour is multiplied by alpha first, so whatever colour a fully transparent pixel holds
        // adds nothing.
        for (uint32_t k = 0; k < colours; ++k) c[k] = img.at(x, y, k) / max * a;
        for (const Share& sy : ys[y])
          for (const Share& sx : xs[x]) {
            const double w = sx.part * sy.part;
            Cell& cell = cells_[sy.cell * 9 + sx.cell];
            cell.weight += w;
            cell.alpha += w * a;
            for (uint32_t k = 0; k < colours; ++k) cell.colour[k] += w * c[k];
          }
      }
  }

  // Grey values 0 to 255 over a background of `grey` (0 to 1).
  std::array<double, 81> over(double grey) const {
    std::array<double, 81> out{};
    for (size_t i = 0; i < 81; ++i) {
      const Cell& c = cells_[i];
      if (c.weight <= 0) continue;
      // The uncovered part of the cell, weight minus alpha, is filled by the background. With
      // weight 2, alpha 1 and a colour sum of 1, black gives 0.5 and white gives 1.
      auto v = [&](int k) { return (c.colour[k] + grey * (c.weight - c.alpha)) / c.weight; };
      const double y = colour_ ? kWr * v(0) + kWg * v(1) + kWb * v(2) : v(0);
      out[i] = y * 255.0;
    }
    return out;
  }

 private:
  // Holds sums, not means, so that over can try several backgrounds without reading the picture
  // again.
  struct Cell {
    double weight = 0, alpha = 0;
    double colour[3] = {0, 0, 0};
  };
  bool colour_;
  std::array<Cell, 81> cells_{};
};

// Neighbours closer than this many grey levels count as equal: on a flat background the last
// grey level is the resize's rounding, not the picture.
constexpr double kFlatTolerance = 4.0;

ImageHash grid_hash(const std::array<double, 81>& g) {
  ImageHash out;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // The top left cell has the highest bit; x = 2, y = 1 gives 63 - 10 = 53. image_dhash uses
      // the same layout, so hashes from both paths can be compared.
      const uint64_t bit = uint64_t{1} << (63 - (8 * y + x));
      const double p = g[y * 9 + x];
      if (p > g[y * 9 + x + 1] + kFlatTolerance) out.h |= bit;
      if (p > g[(y + 1) * 9 + x] + kFlatTolerance) out.v |= bit;
    }
  return out;
}

// A shape held only in the alpha channel (an icon, a logo) would reduce to its colour alone,
// often one flat colour, so it is laid over mid grey, and over white or black where grey hides
// it.
ImageHash transparent_dhash(const Image& img) {
  const TransparentGrid grid(img);
  std::optional<ImageHash> first;
  for (const double background : {128.0 / 255.0, 1.0, 0.0}) {
    const std::array<double, 81> g = grid.over(background);
    const auto [lo, hi] = std::minmax_element(g.begin(), g.end());
    const ImageHash h = grid_hash(g);
    // The first background that shows more contrast than the tolerance decides, so their order
    // affects the hash. If none does, the mid grey result is returned.
    if (*hi - *lo > kFlatTolerance) return h;
    if (!first) first = h;
  }
  return *first;
}

}  // namespace

ImageHash image_dhash(const Image& img) {
  if (has_transparency(img)) return transparent_dhash(img);
  // Channels are reduced before grey is taken; the other order would round differently and change
  // the hashes. Nine cells a side give eight neighbour pairs.
  const Image g = to_grey8(resize_area(img, 9, 9));
  auto p = [&](uint32_t x, uint32_t y) { return g.px8[size_t{y} * 9 + x]; };
  ImageHash out;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint64_t bit = uint64_t{1} << (63 - (8 * y + x));
      // The comparison is strict, so equal neighbours leave the bit clear and a flat picture
      // hashes to zero.
      if (p(x, y) > p(x + 1, y)) out.h |= bit;
      if (p(x, y) > p(x, y + 1)) out.v |= bit;
    }
  }
  return out;
}

bool is_long(uint32_t width, uint32_t height) {
  // A side of zero counts as 1. The limit itself is not long: 300 x 100 is not, 301 x 100 is.
  const double lo = std::max(std::min(width, height), 1u);
  return static_cast<double>(std::max(width, height)) / lo > 3.0;
}

namespace {

Image crop(const Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  // A start beyond the edge gives an empty picture; testing it first keeps the unsigned
  // subtraction from wrapping.
  w = x0 >= img.width ? 0 : std::min(w, img.width - x0);
  h = y0 >= img.height ? 0 : std::min(h, img.height - y0);
  Image out = blank_image(w, h, img.channels, img.bits);
  const size_t row = size_t{w} * img.channels;
  for (uint32_t y = 0; y < h; ++y) {
    const size_t from = size_t{y0 + y} * img.stride() + size_t{x0} * img.channels;
    const size_t to = size_t{y} * row;
    if (img.bits == 16)
      std::copy_n(img.px16.begin() + from, row, out.px16.begin() + to);
    else
      std::copy_n(img.px8.begin() + from, row, out.px8.begin() + to);
  }
  return out;
}

// Width over height, not longer over shorter, so a tall strip and a wide one do not match.
double aspect(const HashedImage& a) {
  return static_cast<double>(std::max(a.width, 1u)) / static_cast<double>(std::max(a.height, 1u));
}

}  // namespace

SegmentHashes image_segment_hashes(const Image& img) {
  const bool tall = img.height >= img.width;
  const uint64_t L = tall ? img.height : img.width;
  SegmentHashes out;
  for (uint64_t i = 0; i < 4; ++i) {
    // Both ends use the same formula, so strips meet without gaps: a length of 10 gives 0-2, 2-5,
    // 5-7 and 7-10.
    const uint64_t s = i * L / 4;
    const uint64_t e = (i + 1) * L / 4;
    // With fewer than 4 pixels some strips would be empty, so they take one pixel and may repeat a
    // neighbour's.
    const uint32_t len = static_cast<uint32_t>(e > s ? e - s : 1);
    const Image strip = tall ? crop(img, 0, uint32_t(s), img.width, len)
                             : crop(img, uint32_t(s), 0, len, img.height);
    out[i] = image_dhash(strip);
  }
  return out;
}

// Counts differing bits over both halves, from 0 to 128.
uint32_t hamming(const ImageHash& a, const ImageHash& b) {
  return static_cast<uint32_t>(std::popcount(a.h ^ b.h) + std::popcount(a.v ^ b.v));
}

bool images_similar(const HashedImage& a, const HashedImage& b, uint32_t threshold) {
  if (!is_long(a.width, a.height) && !is_long(b.width, b.height))
    return hamming(a.hash, b.hash) <= threshold;
  const double pa = aspect(a), pb = aspect(b);
  // Shapes may differ by a tenth: 400 x 100 against 430 x 100 gives 1.075 and goes on, against 450
  // x 100 gives 1.125 and fails.
  if (std::max(pa, pb) / std::min(pa, pb) > 1.1) return false;
  // Long pictures are never judged by the whole hash, so without strip hashes on both sides the
  // answer is no.
  if (!a.segments || !b.segments) return false;
  // Each strip has to meet the threshold by itself, so a large difference in one is not made up
  // for by the others.
  for (size_t i = 0; i < 4; ++i)
    if (hamming((*a.segments)[i], (*b.segments)[i]) > threshold) return false;
  return true;
}

}  // namespace kv::media
