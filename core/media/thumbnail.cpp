/*
 * Makes small JPEGs from pictures of differing layouts. A file is decoded, cut into stacked pieces
 * if it is very long, scaled to fit the box, turned into 8-bit RGB and encoded; a failed read or
 * an empty JPEG ends as no thumbnail.
 */
#include "core/media/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/media/dhash.h"

namespace kv::media {

Image to_rgb8(const Image& img) {
  if (img.channels == 3 && img.bits == 8) return img;
  Image out = blank_image(img.width, img.height, 3, 8);
  const bool grey = img.channels < 3;
  const size_t count = size_t{img.width} * img.height;
  for (size_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < 3; ++c) {
      // Grey layouts read their first channel three times, so the alpha of a two-channel picture
      // is never used.
      const size_t src = i * img.channels + (grey ? 0 : c);
      // Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255.
      const uint32_t v =
          img.bits == 16 ? (uint32_t{img.px16[src]} * 255 + 32767) / 65535 : uint32_t{img.px8[src]};
      out.px8[i * 3 + c] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

Image tile_long_image(Image img) {
  const uint32_t w = img.width, h = img.height;
  const uint32_t long_side = std::max(w, h), short_side = std::min(w, h);
  const double r = static_cast<double>(long_side) / static_cast<double>(std::max(short_side, 1u));
  if (!(r > 3.0)) return img;
  // For 9000 x 1000, r is 9 and n is 3: pieces 3000 wide with gaps of 41 make a canvas of 3000 x
  // 3082, close to square.
  const uint32_t n = std::clamp(static_cast<uint32_t>(std::ceil(std::sqrt(r))), 2u, 6u);
  const uint32_t gap = std::max(short_side / 24, 2u);
  const uint32_t piece = (long_side + n - 1) / n;
  const bool wide = w > h;
  const uint32_t cw = wide ? piece : gap * (n - 1) + w * n;
  const uint32_t ch = wide ? gap * (n - 1) + h * n : piece;
  const Image src = to_rgb8(img);
  Image out = blank_image(cw, ch, 3, 8);
  std::fill(out.px8.begin(), out.px8.end(), uint8_t{128});
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t u = piece * i;
    if (u >= long_side) break;
    // The piece length was rounded up, so the last piece may be shorter and leaves grey canvas
    // behind it.
    const uint32_t len = std::min(long_side - u, piece);
    if (wide) {
      const uint32_t y0 = i * (h + gap);
      for (uint32_t y = 0; y < h; ++y)
        std::copy_n(src.px8.begin() + (size_t{y} * w + u) * 3, size_t{len} * 3,
                    out.px8.begin() + (size_t{y0 + y} * cw) * 3);
    } else {
      const uint32_t x0 = i * (w + gap);
      for (uint32_t y = 0; y < len; ++y)
        std::copy_n(src.px8.begin() + size_t{u + y} * w * 3, size_t{w} * 3,
                    out.px8.begin() + (size_t{y} * cw + x0) * 3);
    }
  }
  return out;
}

std::vector<uint8_t> thumbnail_jpeg(const Image& img, uint32_t max) {
  if (img.width == 0 || img.height == 0) return {};
  const double m = max;
  double d = m / img.width;
  const double dh = m / img.height;
  // The smaller factor wins so that both sides fit: 1000 x 500 in a box of 250 becomes 250 x 125.
  if (dh < d || std::isnan(d)) d = dh;
  const auto side = [&](uint32_t v) {
    // A very thin side could round to 0, so it is held at one pixel.
    return static_cast<uint32_t>(std::max(1.0, std::round(v * d)));
  };
  const Image small = resize_area(img, side(img.width), side(img.height));
  return encode_jpeg(to_rgb8(small), kThumbnailQuality);
}

std::optional<std::vector<uint8_t>> make_thumbnail_jpeg(const std::string& path, uint32_t max) {
  std::optional<Image> img = open_image(path);
  if (!img) return std::nullopt;
  std::vector<uint8_t> jpeg = thumbnail_jpeg(tile_long_image(std::move(*img)), max);
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

}  // namespace kv::media
