// Frame hashes, the likeness of two videos, their grouping, the hashing pool and its cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/media/sim_videos.h"
#include "core/os/spawn.h"
#include "support/png_file.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::FrameHash;
using media::HashedVideo;

std::string fake_dir(const char* kind) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/fake_ffmpeg/" + kind;
}

size_t runs_logged(const std::string& log) {
  std::ifstream f(log);
  size_t n = 0;
  for (std::string l; std::getline(f, l);) n += l == "--";
  return n;
}

// Five stills, each differing from the zero hash in the given number of bits.
HashedVideo video(double duration, std::vector<uint32_t> bits, uint32_t w = 640, uint32_t h = 360,
                  uint64_t size = 1000) {
  HashedVideo v;
  v.duration = duration;
  v.width = w;
  v.height = h;
  v.size = size;
  for (uint32_t b : bits) {
    FrameHash f{};
    for (uint32_t i = 0; i < b; ++i) f[i / 64] |= uint64_t{1} << (i % 64);
    v.frames.push_back(f);
  }
  return v;
}

TEST(VideoHash, WorkerCountFromTheVariableOrTheProcessors) {
  struct Case {
    const char* var;
    unsigned cpus, want;
  } cases[] = {
      {"3", 12, 3},    {"+3", 12, 3},    {" 3", 12, 6},   {"three", 12, 6},
      {"-3", 12, 6},   {"++3", 12, 6},   {"", 12, 6},     {nullptr, 12, 6},
      {nullptr, 4, 2}, {nullptr, 32, 8}, {nullptr, 1, 2}, {nullptr, 7, 3},
      {nullptr, 0, 2}, {"0", 12, 12},    {"500", 4, 64},  {"99999999999999999999999", 12, 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media::video_worker_count(c.var, c.cpus), c.want) << (c.var ? c.var : "unset");
}

TEST(VideoHash, FrameHashBitLayout) {
  // 17 x 17 grey, all dark but two bright cells: each gives one horizontal and one vertical bit.
  media::Image g = media::blank_image(17, 17, 1, 8);
  g.px8[2 * 17 + 3] = 255;  // cell (3, 2): bit 35 of word 0 and of word 4
  g.px8[9 * 17 + 5] = 255;  // cell (5, 9): bit 149 → word 2, bit 21
  FrameHash want{};
  want[0] = want[4] = uint64_t{1} << 35;
  want[2] = want[6] = uint64_t{1} << 21;
  EXPECT_EQ(media::video_frame_hash(g), want);

  // The same picture as 16-bit RGB hashes alike.
  media::Image rgb = media::blank_image(17, 17, 3, 16);
  for (size_t i = 0; i < g.px8.size(); ++i)
    for (int c = 0; c < 3; ++c) rgb.px16[i * 3 + c] = static_cast<uint16_t>(g.px8[i] * 257);
  EXPECT_EQ(media::video_frame_hash(rgb), want);

  // A still of fewer rows than the grid (a very wide video at 64 pixels) still hashes.
  media::Image wide = media::blank_image(64, 6, 1, 8);
  for (uint32_t x = 0; x < 64; ++x)
    for (uint32_t y = 0; y < 6; ++y) wide.px8[y * 64 + x] = static_cast<uint8_t>(255 - x * 4);
  const FrameHash w = media::video_frame_hash(wide);
  EXPECT_EQ(w[0], ~uint64_t{0});  // brightness falls to the right in every row
  EXPECT_EQ(w[4], 0u);
}

TEST(VideoHash, LikenessByLengthThenMeanBits) {
  const auto same = std::vector<uint32_t>{0, 0, 0, 0, 0};
  struct Case {
    HashedVideo a, b;
    uint32_t threshold;
    bool alike;
  } cases[] = {
      {video(100, same), video(101.9, same), 0, true},
      {video(100, same), video(102.5, same), 30, false},
      {video(300, same), video(305, same), 0, true},
      {video(300, same), video(306.2, same), 30, false},
      {video(1, same), video(2.9, same), 0, true},  // the 2-second floor
      {video(NAN, same), video(1.5, same), 30, false},
      {video(NAN, same), video(NAN, same), 30, false},
      // 10 + 12 + 14 + 20 + 15 = 71 bits, ⌊71 / 5⌋ = 14.
      {video(100, same), video(100, {10, 12, 14, 20, 15}), 14, true},
      {video(100, same), video(100, {10, 12, 14, 20, 15}), 13, false},
      // Four cached stills against five fresh ones are never alike.
      {video(100, {0, 0, 0, 0}), video(100, same), 4000000000u, false},
      {video(100, {}), video(100, {}), 4000000000u, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::videos_similar(c.a, c.b, c.threshold), c.alike)
        << c.a.duration << " / " << c.b.duration << " at " << c.threshold;
    EXPECT_EQ(media::videos_similar(c.b, c.a, c.threshold), c.alike);
  }
  EXPECT_EQ(media::video_distance(video(100, {0, 0, 0, 0}), video(100, same)),
            std::numeric_limits<uint32_t>::max());
}

TEST(VideoHash, GroupsAroundTheLargestPivots) {
  // A is alike to B and to C (10 bits each way), B and C are 20 bits apart.
  const HashedVideo a = video(100, {10, 10, 10, 10, 10});
  HashedVideo b = video(100, {0, 0, 0, 0, 0});
  HashedVideo c = video(100, {20, 20, 20, 20, 20});
  auto with = [](HashedVideo v, uint32_t w, uint32_t h, uint64_t size) {
    v.width = w;
    v.height = h;
    v.size = size;
    return v;
  };
  // A first by pixels: one group [A, B, C].
  EXPECT_EQ(media::group_sim_videos(
                {with(b, 640, 360, 5), with(c, 640, 360, 4), with(a, 1920, 1080, 1)}, 12),
            (std::vector<std::vector<size_t>>{{2, 0, 1}}));
  // B first: [B, A] and C alone.
  EXPECT_EQ(media::group_sim_videos(
                {with(a, 640, 360, 5), with(b, 1920, 1080, 1), with(c, 640, 360, 4)}, 12),
            (std::vector<std::vector<size_t>>{{1, 0}}));
  // Equal pixels and size keep their order; groups come by total size.
  const HashedVideo far = video(100, {200, 200, 200, 200, 200});
  const HashedVideo far2 = video(100, {201, 201, 201, 201, 201});
  EXPECT_EQ(media::group_sim_videos({with(b, 1920, 1080, 10), with(b, 1920, 1080, 10),
                                     with(far, 640, 360, 100), with(far2, 640, 360, 100)},
                                    4),
            (std::vector<std::vector<size_t>>{{2, 3}, {0, 1}}));
  EXPECT_TRUE(media::group_sim_videos({}, 14).empty());
}

struct Fixture {
  kvtest::TempEnv env;
  std::string log = env.path("tmp/argv.log");
  std::vector<media::ImageCandidate> candidates;
  Fixture() {
    env.unset("KV_MARLHOFT_NO_FFMPEG");
    env.set("KV_MARLHOFT_VIDEO_JOBS", "2");
    env.set("FAKE_FF_LOG", log);
    const std::string png = env.path("tmp/still.png");
    kvtest::write_file(png,
                       kvtest::grey_png(64, 36, [](uint32_t x, uint32_t y) { return x * 3 + y; }));
    env.set("FAKE_FF_PNG", png);
    for (int i = 0; i < 3; ++i) {
      const std::string p = env.path("tmp/v" + std::to_string(i) + ".mp4");
      kvtest::write_file(p, std::string(100 + i, 'v'));
      candidates.push_back({p, uint64_t(100 + i), uint32_t(i + 1), uint32_t(1000 + i)});
    }
  }
  // Without the stand-in tools (the source folder unknown) the test fails saying so.
  media::VideoTools tools(const char* kind) {
    auto found = media::find_ffmpeg(fake_dir(kind));
    if (!found) throw std::runtime_error("no stand-in ffmpeg in " + fake_dir(kind));
    return *found;
  }
};

TEST(VideoHash, HashingFillsTheCacheAndASecondRunStartsNoTool) {
  Fixture fx;
  media::VideoHashCache cache;
  media::SimProgress first;
  auto hashed = media::hash_videos(fx.tools("record"), fx.candidates, cache, first);
  ASSERT_EQ(hashed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hashed[i].path, fx.candidates[i].path);  // candidate order
    EXPECT_EQ(hashed[i].frames.size(), 5u);
    EXPECT_EQ(hashed[i].duration, 100.0);
  }
  EXPECT_EQ(first.total.load(), 3u);
  EXPECT_EQ(first.done.load(), 3u);
  EXPECT_EQ(first.read_bytes.load(), 303u);
  EXPECT_EQ(first.cache_hits.load(), 0u);
  EXPECT_EQ(cache.map.size(), 3u);
  EXPECT_EQ(runs_logged(fx.log), 18u);  // one probe and five grabs each

  media::SimProgress second;
  auto again = media::hash_videos(fx.tools("record"), fx.candidates, cache, second);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(second.cache_hits.load(), 3u);
  EXPECT_EQ(second.done.load(), 3u);
  EXPECT_EQ(second.total.load(), 3u);
  EXPECT_EQ(second.read_bytes.load(), 0u);
  EXPECT_EQ(runs_logged(fx.log), 18u);
  EXPECT_EQ(again[0].frames, hashed[0].frames);

  // A changed file is hashed again; a cancelled run takes nothing more.
  fx.candidates[1].mtime += 1;
  media::SimProgress third;
  media::hash_videos(fx.tools("record"), fx.candidates, cache, third);
  EXPECT_EQ(third.cache_hits.load(), 2u);
  EXPECT_EQ(runs_logged(fx.log), 24u);
  media::SimProgress stopped;
  stopped.cancelled = true;
  EXPECT_TRUE(media::hash_videos(fx.tools("record"), fx.candidates, cache, stopped).empty());
  EXPECT_EQ(stopped.done.load(), 0u);
}

TEST(VideoHash, VideosWithoutFiveStillsAreCountedButNeitherKeptNorCached) {
  Fixture fx;
  {
    // ffmpeg writes nothing for the third still.
    media::VideoHashCache cache;
    media::SimProgress p;
    EXPECT_TRUE(media::hash_videos(fx.tools("no_third"), fx.candidates, cache, p).empty());
    EXPECT_EQ(p.done.load(), 3u);
    EXPECT_EQ(p.read_bytes.load(), 303u);
    EXPECT_TRUE(cache.map.empty());
  }
  {
    // ffmpeg hangs: each grab is ended at the (injected) limit and the run still ends.
    os::set_spawn_limit_cap(200ms);
    media::VideoHashCache cache;
    media::SimProgress p;
    const auto t0 = std::chrono::steady_clock::now();
    auto hashed = media::hash_videos(fx.tools("hang"), {fx.candidates[0]}, cache, p);
    const auto took = std::chrono::steady_clock::now() - t0;
    os::set_spawn_limit_cap(0ms);
    EXPECT_TRUE(hashed.empty());
    EXPECT_EQ(p.done.load(), 1u);
    EXPECT_LT(took, 60s);
  }
  {
    // A probe that fails counts the bytes too.
    fx.env.set("FAKE_FF_DURATION", "0");
    media::VideoHashCache cache;
    media::SimProgress p;
    EXPECT_TRUE(media::hash_videos(fx.tools("record"), fx.candidates, cache, p).empty());
    EXPECT_EQ(p.done.load(), 3u);
    EXPECT_EQ(p.read_bytes.load(), 303u);
  }
}

TEST(VideoHash, APoolThatCannotStartStillHashesEverything) {
  Fixture fx;
  media::set_video_worker_start([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  });
  media::VideoHashCache cache;
  media::SimProgress p;
  auto hashed = media::hash_videos(fx.tools("record"), fx.candidates, cache, p);
  media::set_video_worker_start({});
  EXPECT_EQ(hashed.size(), 3u);
  EXPECT_EQ(p.done.load(), 3u);
}

}  // namespace
}  // namespace kv
