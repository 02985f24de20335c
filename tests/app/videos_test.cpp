// The similar-videos job through its commands: stand-in tools for the job's paths, the real
// ffmpeg for the grouping of a clip and its re-encoded copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "core/frame/i18n.h"
#include "core/media/video_tools.h"
#include "core/os/spawn.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/png_file.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::call;
using namespace std::chrono_literals;

// Without KV_SOURCE_DIR the path is relative to the working directory, so the test must then run
// from the source root.
std::string fake_dir(const char* kind) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/fake_ffmpeg/" + kind;
}

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Walks the folder to its end before installing the tree, so a job started afterwards sees the
// complete index. A failed ASSERT leaves only this helper; the calling test goes on.
void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  kvtest::install_index(app, std::move((*st)->tree));
}

// Counts the lines that are exactly "--", taken as one per tool run. A log that does not exist yet
// counts as 0.
size_t runs_logged(const std::string& log) {
  std::ifstream f(log);
  size_t n = 0;
  for (std::string l; std::getline(f, l);) n += l == "--";
  return n;
}

// Polls for at least 6000 x 10 ms, about a minute, before giving up. The last status is returned
// even then, so a caller that cares must look at "running" itself. A null status, which means
// there is no job, is polled again as well.
json finished(AppState& app, uint32_t threshold) {
  json s;
  for (int i = 0; i < 6000; ++i) {
    s = call(app, "sim_videos_status", {{"threshold", threshold}}).value;
    if (s.is_object() && !s["running"].get<bool>()) break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

// Folds both outcomes into one value: null when the job started, otherwise the error text as a
// JSON string. That is why callers test is_null() for success and compare with a message for
// failure.
json start(AppState& app, const json& dir, uint64_t min_size = 1) {
  auto r = call(app, "sim_videos_start", {{"id", 0}, {"minSize", min_size}, {"dir", dir}});
  return r.ok ? r.value : json(r.error);
}

// The member order matters: root and log are computed from env, and since members are destroyed in
// reverse, app is gone before the temporary environment is.
struct VideoTree {
  kvtest::TempEnv env;
  AppState app;
  std::string root = env.root() + "/fix";
  std::string log = env.path("tmp/argv.log");
  VideoTree() {
    set_current_language(Language::En);
    env.unset("KV_MARLHOFT_NO_FFMPEG");
    // Points the search path at a folder without tools, so an ffmpeg installed on the machine
    // cannot be picked up when no folder is given.
    env.set("PATH", env.path("tmp/empty-path"));
    env.set("FAKE_FF_LOG", log);
    const std::string png = env.path("tmp/still.png");
    kvtest::write_file(png, kvtest::grey_png(64, 36, [](uint32_t x, uint32_t y) { return x + y; }));
    env.set("FAKE_FF_PNG", png);
    // The sizes are chosen to tell files apart in the totals. With a minimum of 100 bytes only
    // 3000 + 2000 + 1000 = 6000 bytes count: small.mp4 has one byte, notes.txt is no video and the
    // node_modules clip is left out.
    write(root + "/a/one.mp4", std::string(3000, '1'));
    write(root + "/a/One.mp4", std::string(2000, '2'));  // a case-distinct sibling
    write(root + "/b/two.MKV", std::string(1000, '3'));
    write(root + "/b/small.mp4", "s");
    write(root + "/b/notes.txt", "not a video");
    write(root + "/node_modules/pkg/clip.mp4", std::string(4000, '4'));  // a zone
  }
};

TEST(VideosCommands, JobGroupsCachesAndStartsNoToolOnASecondRun) {
  VideoTree t;
  EXPECT_EQ(call(t.app, "sim_videos_status", {{"threshold", 14}}).error, "Nothing scanned yet");
  EXPECT_EQ(start(t.app, fake_dir("record")), "Nothing scanned yet");
  install_scan(t.app, t.root);
  EXPECT_TRUE(call(t.app, "sim_videos_status", {{"threshold", 14}}).value.is_null());
  // No folder and a folder without the tools fail alike, and neither leaves a job behind: the
  // status below is still null.
  EXPECT_EQ(start(t.app, nullptr), "ffmpeg is needed to compare video contents");
  EXPECT_EQ(start(t.app, t.env.root()), "ffmpeg is needed to compare video contents");
  EXPECT_TRUE(call(t.app, "sim_videos_status", {{"threshold", 14}}).value.is_null());

  ASSERT_TRUE(start(t.app, fake_dir("record"), 100).is_null());
  json s = finished(t.app, 14);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["cacheHits"], 0);
  EXPECT_EQ(s["readBytes"], 6000);
  EXPECT_EQ(s["stage"], 0);
  EXPECT_FALSE(s["cancelled"].get<bool>());
  EXPECT_TRUE(s["elapsedMs"].is_number());
  const json& res = s["result"];
  EXPECT_EQ(res["files"], 3);
  EXPECT_EQ(res["totalGroups"], 1);
  ASSERT_EQ(res["groups"].size(), 1u);
  const json& g = res["groups"][0];
  // The two names that differ only in case and the upper-case .MKV are all present, so neither the
  // tree nor the extension check loses one of them.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0]["path"], t.root + "/a/one.mp4");  // equal pictures: the larger file leads
  EXPECT_EQ(g[0]["duration"], 100.0);
  EXPECT_EQ(g[0]["width"], 640);
  EXPECT_EQ(g[0]["height"], 360);
  EXPECT_EQ(res["sequences"], json::array());
  EXPECT_EQ(res["seqCount"], 0);
  // Six tool runs for each of the three videos.
  EXPECT_EQ(runs_logged(t.log), 18u);
  // Each sibling has its own entry: keys are the exact bytes.
  std::ifstream cache_file(t.env.path("kvdata/video-hash-cache-v2.json"));
  const json cache = json::parse(cache_file);
  EXPECT_EQ(cache["map"].size(), 3u);
  EXPECT_TRUE(cache["map"].contains(t.root + "/a/One.mp4"));
  EXPECT_TRUE(cache["map"].contains(t.root + "/a/one.mp4"));

  // Same folder and sizes as before, so all three come from the cache: they count as done, but no
  // bytes are read and the run count stays at 18. The grouping is still worked out and finds the
  // same group.
  ASSERT_TRUE(start(t.app, fake_dir("record"), 100).is_null());
  s = finished(t.app, 14);
  EXPECT_EQ(s["cacheHits"], 3);
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["readBytes"], 0);
  EXPECT_EQ(runs_logged(t.log), 18u);
  EXPECT_EQ(s["result"]["totalGroups"], 1);

  // A folder id past the tree: the job ends at once with nothing.
  ASSERT_TRUE(call(t.app, "sim_videos_start",
                   {{"id", 1000000}, {"minSize", 1}, {"dir", fake_dir("record")}})
                  .ok);
  s = finished(t.app, 14);
  EXPECT_EQ(s["total"], 0);
  EXPECT_EQ(s["result"]["files"], 0);
  EXPECT_EQ(s["result"]["groups"], json::array());
}

TEST(VideosCommands, StillsThatFailHangingToolsAndNoFfmpeg) {
  VideoTree t;
  install_scan(t.app, t.root);
  // No third still: every video is counted and read but none is kept or cached.
  ASSERT_TRUE(start(t.app, fake_dir("no_third"), 100).is_null());
  json s = finished(t.app, 14);
  EXPECT_EQ(s["done"], 3);
  // Bytes are counted for videos that fail too, so progress reaches its end although nothing was
  // kept.
  EXPECT_EQ(s["readBytes"], 6000);
  EXPECT_EQ(s["result"]["files"], 0);
  EXPECT_EQ(s["result"]["totalGroups"], 0);

  // A tool that hangs is ended at the (injected) limit and the job still ends.
  os::set_spawn_limit_cap(150ms);
  // The cap applies to the whole process, so it is set before the job starts and put back only
  // after the job has ended.
  ASSERT_TRUE(start(t.app, fake_dir("hang"), 100).is_null());
  s = finished(t.app, 14);
  os::set_spawn_limit_cap(0ms);
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["result"]["files"], 0);

  // --no-ffmpeg hides even a chosen folder that holds both tools.
  t.env.unset("WEBVIEW2_USER_DATA_FOLDER");
  // Goes through the startup code instead of setting the variable directly, so the option and the
  // check made by the video commands are tested together.
  apply_startup_environment({"--no-ffmpeg"});
  EXPECT_EQ(std::string(std::getenv("KV_MARLHOFT_NO_FFMPEG")), "1");
  EXPECT_TRUE(call(t.app, "sim_video_tools", {{"dir", fake_dir("record")}}).value.is_null());
  EXPECT_EQ(start(t.app, fake_dir("record")), "ffmpeg is needed to compare video contents");
  // Fetching a single frame is refused as well, with a wording of its own.
  EXPECT_EQ(call(t.app, "sim_video_frame",
                 {{"path", t.root + "/a/one.mp4"},
                  {"index", 0},
                  {"duration", 10.0},
                  {"dir", fake_dir("record")}})
                .error,
            "ffmpeg needs to be installed");
  // The job that was there stays, with its result.
  EXPECT_EQ(call(t.app, "sim_videos_status", {{"threshold", 14}}).value["done"], 3);
}

TEST(VideosCommands, CancelStopsBeforeTheNextVideoAndKeepsWhatWasHashed) {
  VideoTree t;
  // With several workers all three videos could be under way when the cancel arrives, and "done"
  // could then reach 3.
  t.env.set("KV_MARLHOFT_VIDEO_JOBS", "1");
  install_scan(t.app, t.root);
  // One worker on a hanging ffmpeg: the first video takes five limits, long enough to cancel.
  os::set_spawn_limit_cap(300ms);
  ASSERT_TRUE(start(t.app, fake_dir("hang"), 100).is_null());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(call(t.app, "sim_cancel", {{"kind", "videos"}}).ok);
  json s = finished(t.app, 14);
  os::set_spawn_limit_cap(0ms);
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_TRUE(s["cancelled"].get<bool>());
  // The total keeps the full count after a cancel; only "done" stays below it.
  EXPECT_EQ(s["total"], 3);
  EXPECT_LT(s["done"].get<uint64_t>(), 3u);
  EXPECT_EQ(s["result"]["files"], 0);
}

// True only if the tool could be started and also ended successfully. The 120 s limit keeps a
// stuck encoder from blocking the tests.
bool make_clip(const media::VideoTools& tools, const std::vector<std::string>& args) {
  auto r = os::spawn({.program = tools.ffmpeg, .args = args, .limit = 120s});
  return r && r->success();
}

TEST(VideosCommands, RealFfmpegGroupsAClipWithItsReEncodedCopyOnly) {
  kvtest::TempEnv env;
  set_current_language(Language::En);
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  // Looks only in a fixed folder, and the job below is given the same one, so both use the same
  // tools.
  auto tools = media::find_ffmpeg("/usr/bin");
  if (!tools) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string root = env.root() + "/clips";
  fs::create_directories(root);
  const std::string a = root + "/original.mp4", b = root + "/smaller copy.mkv",
                    c = root + "/other.mp4";
  // Three clips of ten seconds. The second is the first at half the width and height, in another
  // codec, container and bit rate. The third has the first one's size and length but other
  // pictures, so only the contents can keep it out of the group.
  ASSERT_TRUE(make_clip(
      *tools, {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=10:size=640x360:rate=25",
               "-c:v", "libx264", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-y", a}));
  ASSERT_TRUE(make_clip(*tools, {"-v", "error", "-i", a, "-vf", "scale=320:180", "-c:v", "mpeg4",
                                 "-b:v", "300k", "-y", b}));
  ASSERT_TRUE(
      make_clip(*tools, {"-v", "error", "-f", "lavfi", "-i", "mandelbrot=size=640x360:rate=25",
                         "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", c}));
  AppState app;
  install_scan(app, root);
  ASSERT_TRUE(start(app, "/usr/bin").is_null());
  const json s = finished(app, 14);
  EXPECT_EQ(s["done"], 3);
  // All three were hashed, so the third is missing from the group because it differs and not
  // because it failed.
  EXPECT_EQ(s["result"]["files"], 3);
  ASSERT_EQ(s["result"]["totalGroups"], 1) << s.dump();
  const json& g = s["result"]["groups"][0];
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["path"], a);  // more pixels
  EXPECT_EQ(g[1]["path"], b);
  EXPECT_EQ(g[1]["width"], 320);
  // Re-encoding into another container can shift the stated length a little, hence the tolerance.
  EXPECT_NEAR(g[1]["duration"].get<double>(), 10.0, 0.2);
}

}  // namespace
}  // namespace kv
