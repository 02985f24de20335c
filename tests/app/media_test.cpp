// The preview and video-tool commands through the dispatcher, on a scanned temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/media/image.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/png_file.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::call;

// The stream is a temporary, so the file is closed and its bytes are written out when this
// returns.
void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Without KV_SOURCE_DIR the path is relative to the working directory, so the tests must then run
// from the source root.
std::string fake_dir(const char* kind) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/fake_ffmpeg/" + kind;
}

// The walk fills the tree before it is moved into the app. A failed ASSERT leaves only this
// function, and the calling test goes on without an index.
void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  kvtest::install_index(app, std::move((*st)->tree));
}

// A failed lookup is recorded and gives an id that no tree here has, so the command that uses it
// fails too instead of acting on another item.
uint32_t id_of(AppState& app, const std::string& path) {
  auto r = call(app, "id_of_path", {{"path", path}});
  EXPECT_TRUE(r.ok) << path << ": " << r.error;
  return r.ok && r.value.is_number() ? r.value.get<uint32_t>() : 0xFFFFFFFFu;
}

TEST(MediaCommands, PreviewOfTextVideoAndItemsThatAreNeverOpened) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  // Keeps a real ffmpeg on the machine from being found; only a folder passed by the test can
  // supply the tools.
  env.set("PATH", env.path("tmp/empty-path"));
  AppState app;
  EXPECT_EQ(call(app, "preview", {{"id", 0}, {"ffmpegDir", nullptr}}).error, "Nothing scanned yet");

  const std::string r = env.root() + "/fix";
  // 25 + 2 + 7 = 34 bytes. The preview turns the CRLF into a plain newline, drops the last one and
  // counts two lines; the markup comes back as it is.
  write(r + "/page.html", "<script>alert(1)</script>\r\nsecond\n");
  write(r + "/clip.mp4", std::string(5000, 'v'));
  write(r + "/real.txt", "linked text\n");
  fs::create_directories(r + "/pictures.jpg");
  fs::create_symlink(r + "/real.txt", r + "/link.txt");
  ASSERT_EQ(::mkfifo((r + "/notes.txt").c_str(), 0644), 0);
  install_scan(app, r);

  const json text = call(app, "preview", {{"id", id_of(app, r + "/page.html")}}).value;
  // The time is taken from the reply itself, as the test can't know it; all the rest, key order
  // included, is fixed.
  EXPECT_EQ(text.dump(),
            R"({"kind":"text","path":")" + r + R"(/page.html","name":"page.html","size":34,)" +
                R"("mtime":)" + std::to_string(text["mtime"].get<uint32_t>()) +
                R"(,"text":{"text":"<script>alert(1)</script>\nsecond","encoding":"UTF-8",)" +
                R"("lines":2,"truncated":false,"binary":false},"video":null,"note":null})");

  // A FIFO under a text name, a link and a folder under a picture name: "other" at once.
  for (const char* name : {"notes.txt", "link.txt", "pictures.jpg"}) {
    // Opening a FIFO to read blocks until someone writes to it. Ten seconds is well under the 60
    // after which the harness gives up, so a blocked preview fails here.
    const auto t0 = std::chrono::steady_clock::now();
    const json p = call(app, "preview", {{"id", id_of(app, r + "/" + name)}}).value;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(p["kind"], "other") << name;
    EXPECT_TRUE(p["text"].is_null()) << name;
    EXPECT_TRUE(p["note"].is_null()) << name;
  }

  const uint32_t clip = id_of(app, r + "/clip.mp4");
  json v = call(app, "preview", {{"id", clip}, {"ffmpegDir", nullptr}}).value;
  EXPECT_EQ(v["kind"], "video");
  EXPECT_TRUE(v["video"].is_null());
  EXPECT_EQ(v["note"],
            "ffmpeg is needed to preview video frames (see \"Duplicate files → Similar videos\" "
            "for how to set it up)");
  // With a tool folder the note gives way to the duration, the width and the height.
  v = call(app, "preview", {{"id", clip}, {"ffmpegDir", fake_dir("record")}}).value;
  EXPECT_EQ(v["video"].dump(), "[100.0,640,360]");
  EXPECT_TRUE(v["note"].is_null());

  EXPECT_EQ(call(app, "preview", {{"id", 100000}}).error, "This item was not found");
}

TEST(MediaCommands, VideoToolsLookup) {
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  // Both folders hold tools, so the order matters: a lookup through PATH must answer with
  // no_third, and record can only come from the argument.
  env.set("PATH", fake_dir("no_third") + ":" + fake_dir("record"));
  AppState app;
  const std::string rec = fake_dir("record"), third = fake_dir("no_third");
  EXPECT_EQ(call(app, "sim_video_tools", {{"dir", rec}}).value.dump(),
            R"({"ffmpeg":")" + rec + R"(/ffmpeg","ffprobe":")" + rec + R"(/ffprobe"})");
  EXPECT_EQ(call(app, "sim_video_tools", {{"dir", ""}}).value["ffmpeg"], third + "/ffmpeg");
  EXPECT_EQ(call(app, "sim_video_tools", {{"dir", nullptr}}).value["ffmpeg"], third + "/ffmpeg");
  // A folder given without the tools in it does not fall back to PATH, which has them.
  EXPECT_TRUE(call(app, "sim_video_tools", {{"dir", env.root()}}).value.is_null());
  // The switch wins even over a folder that holds the tools.
  env.set("KV_MARLHOFT_NO_FFMPEG", "1");
  EXPECT_TRUE(call(app, "sim_video_tools", {{"dir", rec}}).value.is_null());
}

// The recorded "-ss" values of the fake tools' runs, in order.
std::vector<std::string> seeks_in(const std::string& log) {
  // The log has one argument per line, so a value is the line after its flag: "-ss" and then
  // "10.000" gives "10.000". A log that does not exist gives an empty list.
  std::vector<std::string> out;
  std::ifstream f(log);
  std::string prev;
  for (std::string l; std::getline(f, l); prev = l)
    if (prev == "-ss") out.push_back(l);
  return out;
}

// Bytes that do not decode give 0 x 0, so the comparison fails with readable numbers.
std::pair<uint32_t, uint32_t> jpeg_size(const std::vector<uint8_t>& bytes) {
  auto img = media::decode_image(bytes, "x.jpg");
  return img ? std::pair{img->width, img->height} : std::pair{0u, 0u};
}

// A private environment in which the stand-in tools log their runs and PATH holds none.
struct FakeToolEnv {
  kvtest::TempEnv env;
  // Needs env to be built already, so it must stay declared after it.
  std::string log = env.path("tmp/argv.log");
  FakeToolEnv() {
    set_current_language(Language::En);
    env.unset("KV_MARLHOFT_NO_FFMPEG");
    env.set("PATH", env.path("tmp/empty-path"));
    // The log is not created here: it appears with the first run of a tool, so its absence shows
    // that none was started.
    env.set("FAKE_FF_LOG", log);
  }
};

TEST(MediaCommands, VideoFramesAndPreviewPictures) {
  FakeToolEnv fake;
  kvtest::TempEnv& env = fake.env;
  const std::string& log = fake.log;
  const std::string still = env.path("tmp/still.png");
  kvtest::write_file(still, kvtest::grey_png(64, 36, [](uint32_t x, uint32_t) { return x * 4; }));
  env.set("FAKE_FF_PNG", still);
  AppState app;
  const std::string rec = fake_dir("record");
  const std::string r = env.root() + "/fix";
  write(r + "/clip.mp4", "not really a video");
  write(r + "/\xFF.mp4", "a name that is not UTF-8");
  kvtest::write_file(r + "/pic.png",
                     kvtest::grey_png(300, 100, [](uint32_t x, uint32_t y) { return x ^ y; }));
  write(r + "/fake.png", "text under a picture name");
  fs::create_directories(r + "/pictures.jpg");
  ASSERT_EQ(::mkfifo((r + "/pipe.png").c_str(), 0644), 0);
  install_scan(app, r);

  auto frame = [&](const json& path, uint64_t index, double duration, const json& dir) {
    return call(app, "sim_video_frame",
                {{"path", path}, {"index", index}, {"duration", duration}, {"dir", dir}});
  };
  auto f = frame(r + "/clip.mp4", 0, 100, rec);
  ASSERT_TRUE(f.ok) << f.error;
  // 200 * 36 / 64 = 112.5, rounded up to 113.
  EXPECT_EQ(jpeg_size(f.bytes), (std::pair<uint32_t, uint32_t>{200, 113}));
  EXPECT_EQ(frame(r + "/clip.mp4", 5, 100, rec).error, "No such frame");
  EXPECT_EQ(frame(r + "/clip.mp4", 0, 100, nullptr).error, "ffmpeg needs to be installed");
  // ffmpeg would read this prefix as a protocol and not as part of a file name.
  EXPECT_EQ(frame("concat:" + r + "/clip.mp4", 1, 100, rec).error, "Could not read this video");
  // With no picture to hand out the tool does run, but yields no frame.
  env.set("FAKE_FF_PNG", env.path("tmp/none.png"));
  EXPECT_EQ(frame(r + "/clip.mp4", 1, 100, rec).error, "Could not read this video");
  env.set("FAKE_FF_PNG", still);
  // Frame 0 of 100 seconds is taken at 10 and frame 1 at 30. Only two of the five calls got as far
  // as a seek: the bad index, the missing tools and the "concat:" path were turned away before it.
  EXPECT_EQ(seeks_in(log), (std::vector<std::string>{"10.000", "30.000"}));
  // The page knows that name only as display text; the index turns it back into its bytes.
  fs::remove(log);
  // The old log was deleted so that the search below sees only this run.
  ASSERT_TRUE(frame(r + "/\xEF\xBF\xBD.mp4", 0, 100, rec).ok);
  std::ifstream recorded(log);
  std::string all((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
  // The line breaks on both sides make this match a whole argument, with the raw byte in it.
  EXPECT_NE(all.find("\n" + r + "/\xFF.mp4\n"), std::string::npos) << all;

  auto image = [&](const std::string& name, uint64_t max, const json& dir) {
    return call(app, "preview_image",
                {{"id", id_of(app, r + "/" + name)}, {"max", max}, {"ffmpegDir", dir}});
  };
  auto pic = image("pic.png", 200, nullptr);
  ASSERT_TRUE(pic.ok) << pic.error;
  // The longer side fits the box: 100 * 200 / 300 = 66.7, rounded to 67.
  EXPECT_EQ(jpeg_size(pic.bytes), (std::pair<uint32_t, uint32_t>{200, 67}));
  // A box below 64 is raised to 64, and 64 / 3 = 21.3 gives 21.
  EXPECT_EQ(jpeg_size(image("pic.png", 10, nullptr).bytes),
            (std::pair<uint32_t, uint32_t>{64, 21}));
  // A box above 1200 is lowered to 1200; the 300 pixels are enlarged to fill it.
  EXPECT_EQ(jpeg_size(image("pic.png", 5000, nullptr).bytes),
            (std::pair<uint32_t, uint32_t>{1200, 400}));
  // A video's still is taken a tenth into it, at the box's width.
  auto vid = image("clip.mp4", 560, rec);
  ASSERT_TRUE(vid.ok) << vid.error;
  // 560 * 36 / 64 = 315.
  EXPECT_EQ(jpeg_size(vid.bytes), (std::pair<uint32_t, uint32_t>{560, 315}));
  EXPECT_EQ(seeks_in(log).back(), "10.000");
  // The tools are on offer here, but text, a folder and a FIFO under picture names still give no
  // picture.
  for (const char* name : {"fake.png", "pictures.jpg", "pipe.png"})
    EXPECT_EQ(image(name, 200, rec).error, "No preview") << name;
  EXPECT_EQ(image("clip.mp4", 200, nullptr).error, "No preview");
  EXPECT_EQ(
      call(app, "preview_image", {{"id", 999999}, {"max", 200}, {"ffmpegDir", nullptr}}).error,
      "This item was not found");
}

// A video that became a FIFO after the scan (clip.mp4 still a plain file in the index): every
// preview and frame command and the similar-videos job answer with their own text, and no tool
// is ever started (the stand-ins would hang and log their start).
TEST(MediaCommands, AFifoUnderAVideoNameStartsNoTool) {
  FakeToolEnv fake;
  kvtest::TempEnv& env = fake.env;
  const std::string& log = fake.log;
  AppState app;
  const std::string r = env.root() + "/fix";
  write(r + "/clip.mp4", std::string(5000, 'v'));
  install_scan(app, r);
  // The swap must come after the scan, so that the index still lists a plain file of 5000 bytes.
  fs::remove(r + "/clip.mp4");
  ASSERT_EQ(::mkfifo((r + "/clip.mp4").c_str(), 0644), 0);
  const std::string hang = fake_dir("hang");
  const uint32_t clip = id_of(app, r + "/clip.mp4");

  const json p = call(app, "preview", {{"id", clip}, {"ffmpegDir", hang}}).value;
  // The kind still comes from the name and the index. The hint about setting up ffmpeg stays away,
  // since a tool folder was given.
  EXPECT_EQ(p["kind"], "video");
  EXPECT_TRUE(p["video"].is_null());
  EXPECT_TRUE(p["note"].is_null());
  EXPECT_EQ(call(app, "preview_image", {{"id", clip}, {"max", 200}, {"ffmpegDir", hang}}).error,
            "No preview");
  // Index 2 is a valid frame, so the refusal is about the file and not about the index.
  EXPECT_EQ(call(app, "sim_video_frame",
                 {{"path", r + "/clip.mp4"}, {"index", 2}, {"duration", 10}, {"dir", hang}})
                .error,
            "Could not read this video");
  // The indexed size passes the minimum of 1, so the clip does enter the job.
  ASSERT_TRUE(call(app, "sim_videos_start", {{"id", 0}, {"minSize", 1}, {"dir", hang}}).ok);
  json s;
  // A status that is not yet an object counts as still running and is asked for again.
  do s = call(app, "sim_videos_status", {{"threshold", 14}}).value;
  while (!s.is_object() || s["running"].get<bool>());
  // The clip is counted as done although no tool looked at it, so the job can end.
  EXPECT_EQ(s["done"], 1);
  EXPECT_FALSE(fs::exists(log)) << "a tool was started";
}

}  // namespace
}  // namespace kv
