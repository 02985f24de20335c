/*
 * Checks the way from a decoded picture to a JPEG thumbnail. A very long picture is first cut into
 * pieces stacked on a grey canvas, then any layout is turned into 8-bit RGB and scaled up or down
 * until its longer side fills the box. Expected sizes are worked out by hand, and the JPEG is
 * decoded again to compare them.
 */
#include "core/media/thumbnail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/media/image.h"
#include "support/temp_env.h"

namespace kv::media {
namespace {

// The values wrap at 256, giving a pattern that varies along each row.
Image rgb(uint32_t w, uint32_t h) {
  Image img = blank_image(w, h, 3, 8);
  for (size_t i = 0; i < img.px8.size(); ++i) img.px8[i] = static_cast<uint8_t>(i * 7);
  return img;
}

TEST(Thumbnail, WorkedSizes) {
  struct Case {
    uint32_t w, h;
    uint32_t canvas_w, canvas_h;  // equal to w, h when not tiled
    uint32_t tw, th;
  };
  // 1000 x 200 is cut into three pieces of at most 334 columns; with two gaps of 8 the height is 3
  // * 200 + 16 = 616. Scaling by 200 / 616 gives a width of 108. At exactly three to one, 300 x
  // 100 is left whole.
  const Case cases[] = {
      {640, 480, 640, 480, 200, 150},  {300, 100, 300, 100, 200, 67},
      {1000, 200, 334, 616, 108, 200}, {100, 2000, 516, 400, 200, 155},
      {10, 1000, 70, 167, 84, 200},    {4000, 100, 667, 620, 200, 186},
      {50, 50, 50, 50, 200, 200},
  };
  for (const Case& c : cases) {
    const Image tiled = tile_long_image(rgb(c.w, c.h));
    EXPECT_EQ(tiled.width, c.canvas_w) << c.w << "x" << c.h;
    EXPECT_EQ(tiled.height, c.canvas_h) << c.w << "x" << c.h;
    const std::vector<uint8_t> jpeg = thumbnail_jpeg(tiled, 200);
    auto back = decode_image(jpeg, "t.jpg");
    ASSERT_TRUE(back) << c.w << "x" << c.h;
    EXPECT_EQ(back->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(back->height, c.th) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, PiecesLandInTheirSlotsOnGrey) {
  // 5 x 1: pieces of 2, 2 and 1 columns stacked with 2-pixel gaps on a 2 x 7 canvas.
  Image img = blank_image(5, 1, 1, 8);
  img.px8 = {10, 20, 30, 40, 50};
  const Image t = tile_long_image(img);
  ASSERT_EQ(t.width, 2u);
  ASSERT_EQ(t.height, 7u);
  std::vector<uint8_t> red;
  // The canvas is RGB even for a grey source, so every third byte is enough to read it.
  for (size_t i = 0; i < t.px8.size(); i += 3) red.push_back(t.px8[i]);
  EXPECT_EQ(
      red, (std::vector<uint8_t>{10, 20, 128, 128, 128, 128, 30, 40, 128, 128, 128, 128, 50, 128}));
  // 301 x 100: the second row ends with one grey column.
  const Image w = tile_long_image(rgb(301, 100));
  ASSERT_EQ(w.width, 151u);
  ASSERT_EQ(w.height, 204u);
  // 301 columns split into 151 and 150, leaving column 150 of the lower piece uncovered.
  const size_t last = (size_t{203} * 151 + 150) * 3;
  EXPECT_EQ(w.px8[last], 128);
  EXPECT_EQ(w.px8[(size_t{100} * 151) * 3], 128);  // the gap
}

TEST(Thumbnail, ColourLayoutsBecomeRgb) {
  Image rgba = blank_image(1, 1, 4, 8);
  rgba.px8 = {200, 100, 50, 0};  // fully transparent: its colour still shows
  EXPECT_EQ(to_rgb8(rgba).px8, (std::vector<uint8_t>{200, 100, 50}));
  Image grey16 = blank_image(1, 1, 2, 16);
  // Grey at full value with zero alpha: the alpha is ignored and the grey is repeated in all three
  // channels.
  grey16.px16 = {65535, 0};
  EXPECT_EQ(to_rgb8(grey16).px8, (std::vector<uint8_t>{255, 255, 255}));
  // Enlarged to the box whatever the layout.
  auto back = decode_image(thumbnail_jpeg(grey16, 32), "t.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 32u);
}

TEST(Thumbnail, FilesThatAreNoPicture) {
  kvtest::TempEnv env;
  const std::string text = env.root() + "/tmp/notes.png";
  // The unnamed stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(text) << "just text";
  EXPECT_FALSE(make_thumbnail_jpeg(text, 200));
  EXPECT_FALSE(make_thumbnail_jpeg(env.root() + "/tmp/missing.png", 200));
  EXPECT_FALSE(make_thumbnail_jpeg(env.root() + "/tmp", 200));
}

}  // namespace
}  // namespace kv::media
