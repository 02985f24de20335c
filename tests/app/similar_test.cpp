// The similar-pictures commands and the thumbnails through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <thread>

#include "app/commands/similar_json.h"
#include "core/frame/i18n.h"
#include "core/media/image.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/fixture_tool.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::call;

// Runs the real scanner over a folder on disk and makes its tree the app's index, so the files
// must exist before this is called. A failed ASSERT leaves just this helper, not the test that
// called it.
void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  // The tree is moved out of the scan state, so `st` is spent after this.
  kvtest::install_index(app, std::move((*st)->tree));
}

// Polls for at most 4000 rounds of 5 ms, about 20 seconds of sleep, and returns the last status
// seen. That can be null, or still running if the time ran out, so callers check what they get.
// The threshold goes with each status call, not with the start.
json wait_done(AppState& app, uint32_t threshold) {
  json s;
  for (int i = 0; i < 4000; ++i) {
    s = call(app, "sim_images_status", {{"threshold", threshold}}).value;
    // Null has to be tested first: reading `running` from a null status as a bool would throw.
    if (s.is_null() || !s["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}

// Empty when ImageMagick made the picture, else why not.
std::string magick(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kvtest::fixture_error(argv);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper the test
// would simply carry on.
#define KV_NEED_CONVERT() \
  if (!kvtest::installed("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed"

TEST(SimilarPictures, StartPollGroupAndHideEarlierScans) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  EXPECT_EQ(call(app, "sim_images_start", {{"id", 0}, {"minSize", 0}}).error,
            "Nothing scanned yet");
  EXPECT_EQ(call(app, "sim_images_status", {{"threshold", 4}}).error, "Nothing scanned yet");

  const std::string r = env.root() + "/pics";
  fs::create_directories(r + "/seq");
  KV_NEED_CONVERT();
  // The fixed seed gives the same picture on each run.
  ASSERT_EQ(
      magick({"-size", "160x120", "-seed", "5", "plasma:fractal", "-blur", "0x3", r + "/big.png"}),
      "");
  // Half the size and another format, so the pair shares no file bytes and has to be matched by
  // what the pictures show.
  ASSERT_EQ(magick({r + "/big.png", "-resize", "80x60", "-quality", "85", r + "/small.jpg"}), "");
  // Five exact copies of big.png. As numbered frames they are to be reported as a sequence; if
  // they were compared as well, the group below would have more than two members.
  for (int i = 1; i <= 5; ++i)
    fs::copy_file(r + "/big.png", r + "/seq/f_00" + std::to_string(i) + ".png");
  std::ofstream(r + "/broken.png") << "not a picture";
  install_scan(app, r);
  // With a scan but no job the status is null, not an error as it was before the scan.
  EXPECT_TRUE(call(app, "sim_images_status", {{"threshold", 4}}).value.is_null());

  ASSERT_TRUE(call(app, "sim_images_start", {{"id", 0}, {"minSize", 1}}).ok);
  const json s = wait_done(app, 4);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["stage"], 0);
  // Two pictures, five frames and the broken file make 8. The broken one counts as done but not in
  // `files`, which is 7.
  EXPECT_EQ(s["done"], 8);
  EXPECT_EQ(s["total"], 8);
  EXPECT_EQ(s["cancelled"], false);
  EXPECT_TRUE(s["elapsedMs"].is_number());
  std::vector<std::string> keys;
  // The keys are collected in the order they are sent and compared as a list, so a reordered reply
  // fails too.
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "stage", "done", "total", "readBytes",
                                            "cacheHits", "elapsedMs", "cancelled", "result"}));
  const json& res = s["result"];
  EXPECT_EQ(res["files"], 7);
  ASSERT_EQ(res["groups"].size(), 1u) << res.dump();
  const json& g = res["groups"][0];
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["name"], "big.png");  // more pixels: the pivot
  EXPECT_EQ(g[0]["folder"], r);
  EXPECT_EQ(g[0]["width"], 160);
  EXPECT_EQ(g[0]["duration"], 0.0);
  EXPECT_EQ(g[1]["path"], r + "/small.jpg");
  EXPECT_EQ(res["more"], json::array({0}));
  // Just the pair is counted here; the five frames are under `seqFiles`.
  EXPECT_EQ(res["totalFiles"], 2);
  EXPECT_EQ(res["seqCount"], 1);
  EXPECT_EQ(res["seqFiles"], 5);
  ASSERT_EQ(res["sequences"].size(), 1u);
  // Comparing the dumped text also checks the order of the keys. `bytes` and `firstId` are copied
  // from the answer itself, so their presence and place are checked but not their values.
  EXPECT_EQ(res["sequences"][0].dump(), json({{"folder", r + "/seq"},
                                              {"pattern", "f_#.png"},
                                              {"count", 5},
                                              {"bytes", res["seqBytes"]},
                                              {"firstId", res["sequences"][0]["firstId"]},
                                              {"firstPath", r + "/seq/f_001.png"}})
                                            .dump());
  EXPECT_TRUE(fs::exists(env.root() + "/kvdata/image-hash-cache-v2.json"));

  // A second run reads no picture again; the broken file is tried again.
  ASSERT_TRUE(call(app, "sim_images_start", {{"id", 0}, {"minSize", 1}}).ok);
  const json s2 = wait_done(app, 4);
  // Seven hits for the seven readable pictures. The failure was not remembered, so the bytes read
  // are exactly the broken file's size.
  EXPECT_EQ(s2["cacheHits"], 7);
  EXPECT_EQ(s2["readBytes"], fs::file_size(r + "/broken.png"));

  // It is the same folder with the same files, yet the result goes: a job belongs to the installed
  // scan, not to the path.
  install_scan(app, r);  // a new scan hides the job
  EXPECT_TRUE(call(app, "sim_images_status", {{"threshold", 4}}).value.is_null());
}

// The groups of a finished job as sets of file names.
std::set<std::set<std::string>> name_groups(const json& result) {
  // Sets make the comparison independent of the order of groups and of which member is the pivot.
  // Equal names from different folders would merge, so the fixtures give each picture a name of
  // its own.
  std::set<std::set<std::string>> out;
  for (const json& g : result["groups"]) {
    std::set<std::string> names;
    for (const json& m : g) names.insert(m["name"].get<std::string>());
    out.insert(std::move(names));
  }
  return out;
}

// Scan, start and wait in one step, from the root id 0 and with no minimum size. It uses EXPECT
// because ASSERT needs a function returning void; a job without a status yields a null result.
json run_job(AppState& app, const std::string& root, uint32_t threshold) {
  install_scan(app, root);
  EXPECT_TRUE(call(app, "sim_images_start", {{"id", 0}, {"minSize", 0}}).ok);
  json s = wait_done(app, threshold);
  EXPECT_TRUE(s.is_object()) << s.dump();
  return s.is_object() ? s["result"] : json();
}

// A phone's camera folder numbers every photo; the photos are still compared, and each finds
// its copy under a warm filter.
TEST(SimilarPictures, PhonePhotosOfOneFolderAreCompared) {
  kvtest::TempEnv env;
  AppState app;
  const std::string dcim = env.root() + "/DCIM/Camera";
  fs::create_directories(dcim);
  KV_NEED_CONVERT();
  std::set<std::set<std::string>> want;
  for (int i = 1; i <= 12; ++i) {
    // i = 1 gives IMG_2001.jpg and IMG_2101.jpg, so the folder holds two runs of twelve
    // consecutive numbers, much like the frames of a sequence.
    const std::string photo = "IMG_" + std::to_string(2000 + i) + ".jpg";
    const std::string copy = "IMG_" + std::to_string(2100 + i) + ".jpg";
    // Each photo has its own seed, so a group reaching across two photos is a false match.
    ASSERT_EQ(magick({"-size", "32x24", "-seed", std::to_string(40 + i), "plasma:fractal", "-blur",
                      "0x1", "-resize", "320x240!", "-quality", "90", dcim + "/" + photo}),
              "");
    ASSERT_EQ(magick({dcim + "/" + photo, "-fill", "#ff8800", "-colorize", "15%", "-quality", "90",
                      dcim + "/" + copy}),
              "");
    want.insert({photo, copy});
  }
  const json res = run_job(app, env.root(), 4);
  EXPECT_EQ(res["files"], 24);
  // Had the numbering been taken for a sequence, the photos would be counted here and missing from
  // the groups.
  EXPECT_EQ(res["seqFiles"], 0);
  EXPECT_EQ(name_groups(res), want);
}

// Black shapes on transparent backgrounds, each also at half size: every shape finds its own
// smaller copy and no other shape.
TEST(SimilarPictures, ShapesHeldInTheAlphaChannelPairUp) {
  kvtest::TempEnv env;
  AppState app;
  const std::string dir = env.root() + "/icons";
  fs::create_directories(dir);
  KV_NEED_CONVERT();
  uint32_t seed = 20261227;
  // A small generator of its own keeps the shapes the same on every run and platform; the uint32_t
  // overflow is a defined wrap. Both ends are included, so next(0, 359) has 360 outcomes. The
  // shift drops the low bits, which repeat quickly in such a generator. Adding or reordering a
  // call changes all the shapes after it.
  auto next = [&](uint32_t lo, uint32_t hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (seed >> 8) % (hi - lo + 1);
  };
  auto num = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return std::string(b);
  };
  constexpr uint32_t kSide = 256;
  std::set<std::set<std::string>> want;
  for (uint32_t k = 0; k < 40; ++k) {
    // An icon-sized polygon of three to seven corners (every other five a star), turned, and a
    // dot somewhere beside it.
    const uint32_t cx = next(kSide * 4 / 10, kSide * 6 / 10);
    const uint32_t cy = next(kSide * 4 / 10, kSide * 6 / 10);
    // With a side of 256 the centre lies in 102..153 and the radius in 76..115, so a corner can
    // fall as far out as -13 or 268 and be cut off by the edge.
    const uint32_t r = next(kSide * 3 / 10, kSide * 45 / 100);
    const uint32_t corners = 3 + k % 5;
    const double turn = next(0, 359) * std::numbers::pi / 180;
    const bool star = (k / 5) % 2 == 1;
    // A star needs an inner point between each two corners. k = 5 is the first star: 3 corners, 6
    // points, the odd ones at 0.45 of the radius.
    const uint32_t points = star ? 2 * corners : corners;
    std::string poly = "polygon";
    for (uint32_t i = 0; i < points; ++i) {
      // Evaluated from the left, this stays in double; `i / points` taken first would be an
      // integer 0.
      const double a = turn + 2 * std::numbers::pi * i / points;
      const double rr = !star || i % 2 == 0 ? r : r * 0.45;
      poly += " " + num(cx + rr * std::cos(a)) + "," + num(cy + rr * std::sin(a));
    }
    // The dot's centre lies in 32..224 and its radius in 16..32, so it stays within 0..256. The
    // circle is drawn from its centre and a point on its rim.
    const uint32_t x = next(kSide / 8, kSide * 7 / 8);
    const uint32_t y = next(kSide / 8, kSide * 7 / 8);
    const uint32_t q = next(kSide / 16, kSide / 8);
    const std::string dot = "circle " + std::to_string(x) + "," + std::to_string(y) + " " +
                            std::to_string(x + q) + "," + std::to_string(y);
    // Named by letters: forty numbered names in one folder would be a picture sequence.
    const std::string name = std::string("icon-") + char('a' + k / 26) + char('a' + k % 26);
    // `-write` saves the full-size picture midway and the resize then works on the same image, so
    // both files come from one drawing.
    ASSERT_EQ(magick({"-size", "256x256", "xc:none", "-fill", "black", "-draw", poly, "-draw", dot,
                      "-write", dir + "/" + name + ".png", "-resize", "50%",
                      dir + "/" + name + "_half.png"}),
              "");
    want.insert({name + ".png", name + "_half.png"});
  }
  const json res = run_job(app, env.root(), 4);
  EXPECT_EQ(res["files"], 80);
  EXPECT_EQ(res["seqFiles"], 0);
  EXPECT_EQ(name_groups(res), want);
}

TEST(SimilarJson, ResultKeysNonFiniteDurationsAndRawBytes) {
  media::SimResult r;
  r.files = 3;
  media::SimItem it;
  it.id = 4;
  it.name = "v.mp4";
  // JSON has no NaN, so the duration must go out as null.
  it.duration = std::nan("");
  r.groups = {{it}};
  r.more = {0};
  r.total_groups = r.total_files = 1;
  // The folder and the first path carry a raw 0xFF byte. The slash after `\xff` also ends the
  // escape: a hex digit such as `f` directly behind it would be read as part of it.
  r.sequences.first.push_back({"/p/\xff", "f_#.png", 5, 50, 9, "/p/\xff/f_1.png"});
  const json j = sim_result_to_json(r);
  EXPECT_TRUE(j["groups"][0][0]["duration"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : j["groups"][0][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "path", "size", "mtime",
                                            "width", "height", "duration", "kept"}));
  keys.clear();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "groups", "more", "totalGroups", "totalFiles",
                                            "sequences", "seqCount", "seqFiles", "seqBytes"}));
  // A folder that is not UTF-8 goes out as display text.
  EXPECT_EQ(j["sequences"][0]["folder"], "/p/\xef\xbf\xbd");
  // The single bad byte becomes the three bytes of U+FFFD, and the rest of the path is kept.
  EXPECT_EQ(j["sequences"][0]["firstPath"], "/p/\xef\xbf\xbd/f_1.png");
  EXPECT_TRUE(sim_result_to_json(std::nullopt).is_null());
  EXPECT_TRUE(sim_status_to_json(std::nullopt).is_null());
}

TEST(SimilarPictures, CancelPicksTheSlotByExactKindAndRefusesAnyOther) {
  AppState app;
  const struct {
    const char* kind;
    bool ok, images, videos, folders;
  } cases[] = {{"images", true, true, false, false},   {"folders", true, false, false, true},
               {"videos", true, false, true, false},   {"Images", false, false, false, false},
               {"Videos", false, false, false, false}, {"", false, false, false, false},
               {"video", false, false, false, false}};
  // Each case gets fresh jobs, because a cancel flag set by one case would still be set in the
  // next. The local pointers let the flags be read after the call.
  for (const auto& c : cases) {
    auto img = media::new_sim_job<media::HashedImage>(1);
    auto vid = media::new_sim_job<media::HashedVideo>(1);
    auto fol = std::make_shared<SimJob>();
    app.sim_images.replace(img);
    app.sim_videos.replace(vid);
    app.sim_folders.replace(fol);
    const auto r = call(app, "sim_cancel", {{"kind", c.kind}});
    ASSERT_EQ(r.ok, c.ok) << c.kind;
    if (r.ok)
      EXPECT_TRUE(r.value.is_null());
    else
      EXPECT_EQ(r.error, std::string("invalid args `kind` for command `sim_cancel`: unknown "
                                     "variant `") +
                             c.kind + "`, expected one of `images`, `folders`, `videos`");
    // Checked for refused kinds too: an unknown kind must leave all three jobs running on.
    EXPECT_EQ(img->progress.cancelled.load(), c.images) << c.kind;
    EXPECT_EQ(vid->progress.cancelled.load(), c.videos) << c.kind;
    EXPECT_EQ(fol->cancel.load(), c.folders) << c.kind;
  }
}

TEST(SimilarPictures, ThumbnailsClampAndResolveThroughTheIndex) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  const std::string r = env.root() + "/th";
  fs::create_directories(r);
  // A name that is not UTF-8: the page only has its display text.
  const std::string odd = r + "/\xff.png";
  KV_NEED_CONVERT();
  ASSERT_EQ(magick({"-size", "40x20", "xc:red", odd}), "");
  std::ofstream(r + "/notes.png") << "text";
  install_scan(app, r);
  // No file on disk has this name, so the thumbnail can be read only if the index turns it back
  // into the real bytes.
  const std::string shown = r + "/\xef\xbf\xbd.png";
  // Requests of 0 and 10 are raised to 32, 5000 is lowered to 512, and 100 passes unchanged. The
  // 40x20 source is enlarged when needed and keeps its 2:1 shape, so 100 gives 100x50.
  for (const auto& [max, side] :
       std::vector<std::pair<int, uint32_t>>{{0, 32}, {10, 32}, {100, 100}, {5000, 512}}) {
    const auto t = call(app, "sim_thumb", {{"path", shown}, {"max", max}}, false);
    ASSERT_TRUE(t.ok) << t.error;
    auto img = media::decode_image(t.bytes, "t.jpg");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, side) << max;
    EXPECT_EQ(img->height, side / 2) << max;
  }
  // Text under a picture's name, a missing file, a relative path and an empty one all get the same
  // message.
  for (const std::string& bad :
       {r + "/notes.png", r + "/missing.png", std::string("th/x.png"), std::string("")})
    EXPECT_EQ(call(app, "sim_thumb", {{"path", bad}, {"max", 100}}).error,
              "Could not read this picture")
        << bad;
}

}  // namespace
}  // namespace kv
