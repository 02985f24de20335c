#include "core/media/dhash.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv::media {
namespace {

Image make(uint32_t w, uint32_t h, uint8_t ch, uint8_t bits,
           const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& f) {
  Image img = blank_image(w, h, ch, bits);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < ch; ++c) {
        const size_t i = (size_t{y} * w + x) * ch + c;
        if (bits == 16)
          img.px16[i] = static_cast<uint16_t>(f(x, y, c));
        else
          img.px8[i] = static_cast<uint8_t>(f(x, y, c));
      }
  return img;
}

TEST(GreyConversion, SinglePixels) {
  struct Case {
    uint8_t r, g, b, grey;
  };
  for (const Case& c :
       {Case{255, 0, 0, 54}, Case{0, 255, 0, 182}, Case{0, 0, 255, 18}, Case{100, 150, 200, 143},
        Case{128, 128, 128, 128}, Case{255, 255, 255, 255}, Case{0, 0, 0, 0}}) {
    EXPECT_EQ(grey_of(c.r, c.g, c.b), c.grey) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // The same colour through the picture path, in 8 and 16 bits and with alpha beside it.
    const Image rgb = make(1, 1, 3, 8, [&](auto, auto, uint32_t k) {
      return k == 0 ? c.r : k == 1 ? c.g : c.b;
    });
    EXPECT_EQ(to_grey8(rgb).px8[0], c.grey);
    const Image rgba16 = make(1, 1, 4, 16, [&](auto, auto, uint32_t k) {
      return k == 3 ? 0u : 257u * (k == 0 ? c.r : k == 1 ? c.g : c.b);
    });
    EXPECT_EQ(to_grey8(rgba16).px8[0], c.grey);
  }
  // Grey keeps its value; 16-bit grey rounds to the nearest 8-bit step.
  const Image g16 = make(4, 1, 1, 16, [](uint32_t x, auto, auto) {
    return std::array{0u, 128u, 65535u, 300u}[x];
  });
  const Image g8 = to_grey8(g16);
  EXPECT_EQ((std::vector<uint8_t>(g8.px8.begin(), g8.px8.end())),
            (std::vector<uint8_t>{0, 0, 255, 1}));
}

TEST(ImageDhash, UniformPicturesHashToZero) {
  struct Case {
    uint32_t w, h;
    uint8_t ch, bits;
  };
  for (const Case& c : {Case{9, 9, 3, 8}, Case{100, 37, 4, 8}, Case{3, 2, 1, 16}, Case{1, 1, 2, 8},
                        Case{640, 480, 3, 16}}) {
    const Image img = make(c.w, c.h, c.ch, c.bits, [&](auto, auto, uint32_t k) {
      return c.bits == 16 ? 40000u + k : 77u + k;
    });
    EXPECT_EQ(image_dhash(img), (ImageHash{0, 0})) << c.w << "x" << c.h;
  }
  // No pixels at all give an all-zero reduction.
  const Image none = blank_image(0, 5, 3, 8);
  const Image r = resize_area(none, 9, 9);
  EXPECT_EQ(r.width, 9u);
  EXPECT_EQ(r.px8, std::vector<uint8_t>(9 * 9 * 3, 0));
  EXPECT_EQ(image_dhash(none), (ImageHash{0, 0}));
}

TEST(ImageDhash, GradientsAndCorner) {
  // Darker to the right in every row, constant down each column.
  const Image left_right = make(90, 20, 3, 8, [](uint32_t x, auto, auto) { return 250 - 2 * x; });
  EXPECT_EQ(image_dhash(left_right), (ImageHash{~0ull, 0}));
  // The same turned on its side sets only the vertical bits.
  const Image top_down = make(20, 90, 1, 8, [](auto, uint32_t y, auto) { return 250 - 2 * y; });
  EXPECT_EQ(image_dhash(top_down), (ImageHash{0, ~0ull}));

  const Image corner =
      make(9, 9, 1, 8, [](uint32_t x, uint32_t y, auto) { return x < 2 && y < 2 ? 200u : 100u; });
  const ImageHash h = image_dhash(corner);
  EXPECT_EQ(h.h, (1ull << 62) | (1ull << 54));
  EXPECT_EQ(h.v, (1ull << 55) | (1ull << 54));
}

// A shape held only in the alpha channel hashes as it looks on a plain background, so black
// icons on transparent backgrounds no longer all hash alike.
TEST(ImageDhash, TransparentPicturesHashByTheirShape) {
  // A disc of radius 0.3 at (0.6, 0.55) and a bar along the top, on a side of `n` pixels.
  auto shape = [](uint32_t n, uint8_t ch, uint8_t bits, uint32_t colour, bool disc) {
    const uint32_t max = bits == 16 ? 65535u : 255u;
    return make(n, n, ch, bits, [=](uint32_t x, uint32_t y, uint32_t c) {
      const double u = (x + 0.5) / n, v = (y + 0.5) / n;
      const bool in = disc ? (u - 0.6) * (u - 0.6) + (v - 0.55) * (v - 0.55) < 0.09
                           : v > 0.1 && v < 0.3 && u > 0.15;
      if (c == ch - 1u) return in ? max : 0u;
      return colour * (bits == 16 ? 257u : 1u);
    });
  };
  const ImageHash disc = image_dhash(shape(72, 2, 8, 0, true));
  const ImageHash bar = image_dhash(shape(72, 4, 8, 0, false));
  EXPECT_NE(disc, (ImageHash{0, 0}));
  EXPECT_NE(bar, (ImageHash{0, 0}));
  EXPECT_GT(hamming(disc, bar), 12u);
  // The same shape at half the size, in colour or 16 bits, and in mid grey (which vanishes on
  // grey and is laid over white instead) hashes alike.
  EXPECT_LE(hamming(disc, image_dhash(shape(36, 2, 8, 0, true))), 2u);
  const ImageHash rgba = image_dhash(shape(72, 4, 8, 0, true));
  EXPECT_LE(hamming(disc, rgba), 1u);  // the colour weights add up to 1 only nearly
  EXPECT_EQ(rgba, image_dhash(shape(72, 4, 16, 0, true)));
  EXPECT_EQ(disc, image_dhash(shape(72, 2, 8, 128, true)));
  // Wholly transparent: nothing to see on any background.
  EXPECT_EQ(image_dhash(make(20, 20, 2, 8, [](auto, auto, auto) { return 0u; })),
            (ImageHash{0, 0}));
  // Opaque pictures with an alpha channel hash as their colours alone.
  const Image opaque = make(50, 40, 4, 8, [](uint32_t x, uint32_t y, uint32_t c) {
    return c == 3 ? 255u : (x * 7 + y * 3 + c * 40) % 256;
  });
  const Image rgb = make(50, 40, 3, 8, [](uint32_t x, uint32_t y, uint32_t c) {
    return (x * 7 + y * 3 + c * 40) % 256;
  });
  EXPECT_EQ(image_dhash(opaque), image_dhash(rgb));
}

TEST(ResizeArea, BlocksRoundHalfUpAndNarrowSourcesMix) {
  // 18 columns: every cell averages two, (a + b + 1) / 2.
  const Image wide = make(18, 9, 1, 8, [](uint32_t x, auto, auto) { return x % 2 ? 3u : 0u; });
  EXPECT_EQ(resize_area(wide, 9, 9).px8[0], 2);
  // Two columns spread over nine cells: the cells between them weigh both, truncated.
  const Image two = make(2, 1, 1, 8, [](uint32_t x, auto, auto) { return x ? 255u : 0u; });
  const Image r = resize_area(two, 9, 9);
  const std::vector<uint8_t> row(r.px8.begin(), r.px8.begin() + 9);
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 85, 141, 198, 255, 255, 255, 255, 255}));
  for (uint32_t y = 1; y < 9; ++y)
    EXPECT_TRUE(std::equal(row.begin(), row.end(), r.px8.begin() + y * 9)) << y;
  // The same down the rows, and both ways at once.
  const Image tall = make(1, 2, 1, 8, [](auto, uint32_t y, auto) { return y ? 255u : 0u; });
  const Image t = resize_area(tall, 9, 9);
  for (uint32_t y = 0; y < 9; ++y) EXPECT_EQ(t.px8[y * 9 + 4], row[y]) << y;
  const Image sq =
      make(2, 2, 1, 8, [](uint32_t x, uint32_t y, auto) { return x && y ? 255u : 0u; });
  const Image s = resize_area(sq, 9, 9);
  EXPECT_EQ(s.px8[2 * 9 + 2], 78);  // 255 x f^2 with f = 5/9, truncated
  EXPECT_EQ(s.px8[8 * 9 + 8], 255);
  EXPECT_EQ(s.px8[0], 0);
  // 16-bit channels keep their range.
  const Image deep = make(9, 9, 3, 16, [](auto, auto, auto) { return 65535u; });
  EXPECT_EQ(resize_area(deep, 9, 9).px16[0], 65535);
}

TEST(LongPictures, RatioAndStrips) {
  EXPECT_FALSE(is_long(3000, 1000));
  EXPECT_TRUE(is_long(3001, 1000));
  EXPECT_TRUE(is_long(1, 5));
  EXPECT_FALSE(is_long(0, 0));

  // 1 x 5: strips are rows 0, 1, 2 and 3-4; only the last holds two different rows.
  const Image thin = make(1, 5, 1, 8, [](auto, uint32_t y, auto) {
    return std::array{10u, 50u, 90u, 250u, 130u}[y];
  });
  const SegmentHashes s = image_segment_hashes(thin);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i], (ImageHash{0, 0})) << i;
  EXPECT_EQ(s[3].h, 0u);
  EXPECT_NE(s[3].v, 0u);

  // 4000 x 1000: each strip is a 1000-column block whose first column is bright.
  auto block = [](uint32_t i) {
    return [i](uint32_t x, uint32_t y, auto) { return x == 0 ? 255u : (y * 7 + i * 31) % 200; };
  };
  const Image whole = make(4000, 1000, 1, 8, [&](uint32_t x, uint32_t y, uint32_t c) {
    return block(x / 1000)(x % 1000, y, c);
  });
  const SegmentHashes w = image_segment_hashes(whole);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(w[i], image_dhash(make(1000, 1000, 1, 8, block(i)))) << i;
  // A tall picture cuts bands from the top.
  const Image tall = make(
      10, 50, 1, 8, [](auto, uint32_t y, auto) { return y < 12 ? 200u : (y < 13 ? 255u : 100u); });
  const SegmentHashes t = image_segment_hashes(tall);
  EXPECT_EQ(t[0], (ImageHash{0, 0}));
  EXPECT_EQ(t[1].h, 0u);
  EXPECT_NE(t[1].v, 0u);
}

HashedImage hashed(uint32_t w, uint32_t h, ImageHash hash,
                   std::optional<SegmentHashes> seg = std::nullopt) {
  HashedImage out;
  out.width = w;
  out.height = h;
  out.hash = hash;
  out.segments = seg;
  return out;
}

TEST(ImagesSimilar, ThresholdAspectAndSegments) {
  const ImageHash a{0xF0F0F0F0F0F0F0F0ull, 0x1234};
  const ImageHash b{a.h ^ 0b11, a.v ^ 0b101};  // four bits apart
  EXPECT_TRUE(images_similar(hashed(800, 600, a), hashed(640, 480, b), 4));
  EXPECT_FALSE(images_similar(hashed(800, 600, a), hashed(640, 480, b), 3));
  EXPECT_TRUE(images_similar(hashed(640, 480, b), hashed(800, 600, a), 4));

  const SegmentHashes seg{a, a, a, a};
  SegmentHashes near = seg;
  near[2] = b;
  struct Case {
    HashedImage x, y;
    uint32_t threshold;
    bool similar;
    const char* what;
  };
  const Case cases[] = {
      {hashed(4000, 1000, a, seg), hashed(1000, 4000, a, seg), 128, false, "wide and tall"},
      {hashed(4000, 1000, a, seg), hashed(4400, 1000, a, seg), 0, true, "aspect 1.1 exactly"},
      {hashed(4000, 1000, a, seg), hashed(4410, 1000, a, seg), 128, false, "aspect past 1.1"},
      {hashed(4000, 1000, a, seg), hashed(3900, 1000, a), 128, false, "one without segments"},
      {hashed(4000, 1000, b, seg), hashed(4000, 1000, a, near), 4, true, "segments within"},
      {hashed(4000, 1000, a, seg), hashed(4000, 1000, a, near), 3, false, "one segment too far"},
      {hashed(3001, 1000, a, seg), hashed(3000, 1000, a), 0, false, "long beside not long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(images_similar(c.x, c.y, c.threshold), c.similar) << c.what;
    EXPECT_EQ(images_similar(c.y, c.x, c.threshold), c.similar) << c.what;
  }
}

}  // namespace
}  // namespace kv::media
