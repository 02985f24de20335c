#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "core/media/dhash.h"
#include "core/media/image.h"
#include "support/fixture_tool.h"
#include "support/temp_env.h"
#include "unit/scan/scan_fixture.h"

namespace kv::media {
namespace {

namespace fs = std::filesystem;
using Blob = std::vector<uint8_t>;

Blob read_blob(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Blob(std::istreambuf_iterator<char>(in), {});
}
void write_blob(const std::string& p, const Blob& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void put_be32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put_le(Blob& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The same pixels written by ImageMagick in every lossless form it has for them, and the
// pictures that must fail, all made once for the whole suite.
class Pictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new kvtest::TempEnv();
    dir_ = env_->root() + "/tmp/pics";
    fs::create_directories(dir_);
    const std::string im = fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const std::string src = dir_ + "/src.png";
    if (!kvtest::installed(im)) return;
    problem_ = kvtest::fixture_error({im, "-size", "64x48", "-seed", "7", "plasma:fractal",
                                      "-colors", "100", "-depth", "8", "PNG24:" + src});
    const std::vector<std::vector<std::string>> jobs = {
        {src, "PNG8:" + dir_ + "/p8.png"},
        {src, "-depth", "16", "PNG48:" + dir_ + "/p16.png"},
        {src, "-interlace", "PNG", "PNG24:" + dir_ + "/interlaced.png"},
        {src, "-type", "TrueColor", "BMP3:" + dir_ + "/b24.bmp"},
        {src, "-alpha", "set", "-type", "TrueColorAlpha", "BMP:" + dir_ + "/b32.bmp"},
        {src, "-type", "Palette", "-compress", "none", "BMP3:" + dir_ + "/b8.bmp"},
        {src, "-type", "Palette", "BMP3:" + dir_ + "/b8rle.bmp"},
        {src, dir_ + "/g.gif"},
        {src, "-interlace", "GIF", dir_ + "/ginterlaced.gif"},
        {src, "-define", "webp:lossless=true", dir_ + "/w.webp"},
        {src, "-quality", "95", dir_ + "/j.jpg"},
        {src, "-colorspace", "Gray", dir_ + "/grey.jpg"},
        {src, "-colorspace", "CMYK", dir_ + "/cmyk.jpg"},
        {"-delay", "10", "-size", "64x48", "xc:red", src, dir_ + "/anim.gif"},
        {"-delay", "10", "-size", "64x48", "xc:red", src, "-define", "webp:lossless=true",
         dir_ + "/anim.webp"},
    };
    for (const auto& args : jobs) {
      std::vector<std::string> argv{im};
      argv.insert(argv.end(), args.begin(), args.end());
      if (problem_->empty()) problem_ = kvtest::fixture_error(argv);
    }
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!problem_) GTEST_SKIP() << "ImageMagick's convert is not installed";
    ASSERT_EQ(*problem_, "") << "the pictures could not be made";
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static Image must_open(const std::string& name) {
    auto img = open_image(path(name));
    EXPECT_TRUE(img) << name;
    return img ? std::move(*img) : Image{};
  }

  static inline kvtest::TempEnv* env_ = nullptr;
  static inline std::string dir_;
  // Unset when convert is not installed; else empty, or why the pictures could not be made.
  static inline std::optional<std::string> problem_;
};

TEST_F(Pictures, LosslessFormsGiveTheSamePixelsAndHash) {
  const Image ref = must_open("src.png");
  ASSERT_EQ(ref.width, 64u);
  ASSERT_EQ(ref.height, 48u);
  ASSERT_EQ(ref.channels, 3);
  const ImageHash want = image_dhash(ref);
  EXPECT_NE(want, (ImageHash{0, 0}));
  for (const char* name : {"p8.png", "p16.png", "interlaced.png", "b24.bmp", "b32.bmp", "b8.bmp",
                           "b8rle.bmp", "g.gif", "ginterlaced.gif", "w.webp"}) {
    const Image img = must_open(name);
    ASSERT_EQ(img.width, ref.width) << name;
    ASSERT_EQ(img.height, ref.height) << name;
    // Colour channels equal pixel by pixel (16-bit ones as v * 257); alpha may come along.
    size_t differ = 0;
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x)
        for (uint32_t c = 0; c < 3; ++c)
          differ += img.at(x, y, c) != ref.at(x, y, c) * (img.bits == 16 ? 257u : 1u);
    EXPECT_EQ(differ, 0u) << name;
    // 16-bit blocks average without the 8-bit rounding, which may move a grey value by one.
    if (img.bits == 16)
      EXPECT_LE(hamming(image_dhash(img), want), 4u) << name;
    else
      EXPECT_EQ(image_dhash(img), want) << name;
  }
  EXPECT_EQ(must_open("p16.png").bits, 16);
  // Lossy copies stay near; a grey JPEG decodes as grey.
  EXPECT_LE(hamming(image_dhash(must_open("j.jpg")), want), 6u);
  const Image grey = must_open("grey.jpg");
  EXPECT_EQ(grey.channels, 1);
  EXPECT_LE(hamming(image_dhash(grey), want), 10u);
}

TEST_F(Pictures, AnimationsGifFirstFrameWebpRefused) {
  const Image first = must_open("anim.gif");
  ASSERT_EQ(first.width, 64u);
  // The first frame is plain red.
  EXPECT_EQ(first.at(10, 10, 0), 255u);
  EXPECT_EQ(first.at(10, 10, 1), 0u);
  EXPECT_EQ(image_dhash(first), (ImageHash{0, 0}));
  EXPECT_FALSE(open_image(path("anim.webp")));
}

// A damaged variant of a good file, written under a picture's name.
struct Damage {
  const char* name;
  const char* from;
  std::function<void(Blob&)> hurt;
};

TEST_F(Pictures, DamagedFilesFailAlone) {
  auto truncate_half = [](Blob& b) { b.resize(b.size() / 2); };
  auto png_dims = [](Blob& b) {  // IHDR width and height, with its checksum made right again
    put_be32(b, 16, 30000);
    put_be32(b, 20, 30000);
    put_be32(b, 29, static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
  };
  auto jpeg_dims = [](Blob& b) {
    for (size_t i = 2; i + 9 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xC0) {
        b[i + 5] = 30000 >> 8, b[i + 6] = 30000 & 0xFF, b[i + 7] = 30000 >> 8,
              b[i + 8] = 30000 & 0xFF;
        return;
      }
    ADD_FAILURE() << "no SOF0 marker";
  };
  const std::vector<Damage> cases = {
      {"text.png", nullptr, [](Blob& b) { b = Blob{'h', 'e', 'l', 'l', 'o', '\n'}; }},
      {"text.jpg", nullptr, [](Blob& b) { b = Blob(300, 'x'); }},
      {"empty.gif", nullptr, [](Blob& b) { b.clear(); }},
      {"heic.png", nullptr,
       [](Blob& b) {
         b = Blob{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
       }},
      {"cmyk.jpg", "cmyk.jpg", [](Blob&) {}},
      {"cut.png", "src.png", truncate_half},
      {"cut.jpg", "j.jpg", truncate_half},
      {"cut.webp", "w.webp", truncate_half},
      {"cut.gif", "g.gif", truncate_half},
      {"cut.bmp", "b24.bmp", truncate_half},
      {"cutrle.bmp", "b8rle.bmp", truncate_half},
      {"huge.png", "src.png", png_dims},
      {"huge.jpg", "j.jpg", jpeg_dims},
      {"huge.bmp", "b24.bmp", [](Blob& b) { put_le(b, 18, 30000, 4), put_le(b, 22, 30000, 4); }},
      {"huge.gif", "g.gif", [](Blob& b) { put_le(b, 6, 30000, 2), put_le(b, 8, 30000, 2); }},
      {"flipped.png", "src.png", [](Blob& b) { b[40] ^= 0xFF, b[b.size() / 2] ^= 0x55; }},
      {"flipped.bmp", "b8.bmp", [](Blob& b) { put_le(b, 46, 1000, 4); }},  // palette past 256
      {"bmp16.bmp", "b24.bmp", [](Blob& b) { put_le(b, 28, 16, 2); }},
      {"neg.bmp", "b24.bmp", [](Blob& b) { put_le(b, 18, 0x80000000u, 4); }},
  };
  for (const Damage& d : cases) {
    Blob b = d.from ? read_blob(path(d.from)) : Blob{};
    d.hurt(b);
    write_blob(path(d.name), b);
  }
  // Good files beside the damaged ones still open.
  for (const Damage& d : cases) EXPECT_FALSE(open_image(path(d.name))) << d.name;
  EXPECT_TRUE(open_image(path("src.png")));

  // Not regular files, or no file at all.
  ASSERT_EQ(::mkfifo(path("fifo.png").c_str(), 0600), 0);
  fs::create_directories(path("folder.png"));
  for (const char* name : {"fifo.png", "folder.png", "missing.png"})
    EXPECT_FALSE(open_image(path(name))) << name;
}

TEST_F(Pictures, PixelLimitRefusesBeforeDecoding) {
  struct Case {
    const char* name;
    uint64_t bytes;  // pixel memory of the decoded picture
  };
  for (const Case& c :
       {Case{"src.png", 64 * 48 * 3}, Case{"p16.png", 64 * 48 * 6}, Case{"j.jpg", 64 * 48 * 3},
        Case{"w.webp", 64 * 48 * 3}, Case{"g.gif", 64 * 48 * 3}, Case{"b32.bmp", 64 * 48 * 4},
        Case{"b8rle.bmp", 64 * 48 * 3}}) {
    const Blob b = read_blob(path(c.name));
    EXPECT_TRUE(decode_image(b, c.name, c.bytes)) << c.name;
    EXPECT_FALSE(decode_image(b, c.name, c.bytes - 1)) << c.name;
  }
}

TEST_F(Pictures, FormatFromContentBeforeName) {
  fs::copy_file(path("src.png"), path("really-png.jpg"));
  fs::copy_file(path("w.webp"), path("noext"));
  EXPECT_EQ(sniff_format(read_blob(path("really-png.jpg")), "really-png.jpg"), ImageFormat::Png);
  EXPECT_TRUE(open_image(path("really-png.jpg")));
  EXPECT_TRUE(open_image(path("noext")));
  EXPECT_EQ(sniff_format({}, "X.JPEG"), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_format({}, "a.png.txt"), ImageFormat::Unknown);
}

// Random byte flips and cuts of every format: each decode either fails or gives a picture whose
// pixel buffer matches its shape; the sanitizers catch any read or write out of bounds.
TEST_F(Pictures, MutatedFilesNeverCrash) {
  std::mt19937 rng(20261227);
  size_t failed = 0, total = 0;
  for (const char* name :
       {"src.png", "p8.png", "p16.png", "interlaced.png", "j.jpg", "w.webp", "g.gif",
        "ginterlaced.gif", "b24.bmp", "b32.bmp", "b8.bmp", "b8rle.bmp", "anim.gif"}) {
    const Blob good = read_blob(path(name));
    for (int round = 0; round < 150; ++round) {
      Blob b = good;
      const int flips = 1 + int(rng() % 8);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      auto img =
          decode_image(b, name, 64u << 20);  // a flipped size must not zero a gigabyte each round
      ++total;
      if (!img) {
        ++failed;
        continue;
      }
      const size_t n = size_t{img->width} * img->height * img->channels;
      EXPECT_EQ(img->bits == 16 ? img->px16.size() : img->px8.size(), n)
          << name << " round " << round;
      image_dhash(*img);
    }
  }
  // Damage must be noticed at least some of the time, or the decoders accept anything.
  EXPECT_GT(failed, total / 10);
}

}  // namespace
}  // namespace kv::media
