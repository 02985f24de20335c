// Finding the video tools, their argument lists, reading ffprobe's answer and taking stills,
// with stand-in tools (tests/fixtures/fake_ffmpeg) and with the real ffmpeg.
#include "core/media/video_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/os/spawn.h"
#include "support/png_file.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fake_dir(const char* kind) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/fake_ffmpeg/" + kind;
}

// The script is nothing but its first line, since these tools are only looked for and not run. The
// mode is set by chmod because a newly created file has no execute bits, and chmod is not subject
// to the umask.
void make_tool(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

// The recorded runs: each a list of the program and its arguments.
std::vector<std::vector<std::string>> runs_in(const std::string& log) {
  // Starts with one empty list so that the first program has a place to go before any "--" is
  // read. The lines a, b, --, c, -- give {a, b}, {c} and an empty list.
  std::vector<std::vector<std::string>> runs(1);
  std::ifstream f(log);
  for (std::string l; std::getline(f, l);) {
    if (l == "--")
      runs.emplace_back();
    else
      runs.back().push_back(l);
  }
  // Every "--" opens a new list, so one is always left over at the end. Dropping it makes a
  // missing or empty log give no runs, and it also drops a run whose closing "--" was not written.
  runs.pop_back();
  return runs;
}

// Lays out folders with one tool, with both, and with a folder in place of a program, then asks
// for the pair by chosen folder and by PATH. The answer has to be two programs from the same
// folder.
TEST(VideoTools, FoundTogetherInTheChosenFolderOrOnePathFolder) {
  kvtest::TempEnv env;
  const std::string only_ffmpeg = env.path("tmp/only"), both1 = env.path("tmp/both1"),
                    both2 = env.path("tmp/both2"), chosen = env.path("tmp/chosen"),
                    with_folder = env.path("tmp/withfolder");
  for (const auto& d : {only_ffmpeg, both1, both2, chosen, with_folder}) fs::create_directories(d);
  make_tool(only_ffmpeg + "/ffmpeg");
  for (const auto& d : {both1, both2, chosen}) {
    make_tool(d + "/ffmpeg");
    make_tool(d + "/ffprobe");
  }
  fs::create_directories(with_folder + "/ffmpeg");  // a folder does not count as the program
  make_tool(with_folder + "/ffprobe");
  // The order matters: the first folder has ffmpeg alone, so a search that took each tool by
  // itself would pair it with the ffprobe of both1. The third folder is complete too and shows
  // that the first full pair wins.
  env.set("PATH", only_ffmpeg + ":" + both1 + ":" + both2);
  env.unset("KV_MARLHOFT_NO_FFMPEG");

  const media::VideoTools in_path{both1 + "/ffmpeg", both1 + "/ffprobe"};
  const media::VideoTools in_chosen{chosen + "/ffmpeg", chosen + "/ffprobe"};
  EXPECT_EQ(media::find_ffmpeg(std::nullopt), in_path);
  EXPECT_EQ(media::find_ffmpeg(""), in_path);
  EXPECT_EQ(media::find_ffmpeg(chosen), in_chosen);
  // A chosen folder that lacks a tool is the answer alone: PATH is not consulted.
  EXPECT_EQ(media::find_ffmpeg(only_ffmpeg), std::nullopt);
  EXPECT_EQ(media::find_ffmpeg(with_folder), std::nullopt);
  EXPECT_EQ(media::find_ffmpeg(env.path("tmp/missing")), std::nullopt);

  env.set("KV_MARLHOFT_NO_FFMPEG", "");
  EXPECT_EQ(media::find_ffmpeg(chosen), in_chosen);
  // The switch beats both ways of searching: the chosen folder and PATH each hold a full pair at
  // this point and gave it above.
  env.set("KV_MARLHOFT_NO_FFMPEG", "1");
  EXPECT_EQ(media::find_ffmpeg(chosen), std::nullopt);
  EXPECT_EQ(media::find_ffmpeg(std::nullopt), std::nullopt);
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  // With PATH gone there is no built-in list of folders to fall back on, even where ffmpeg is
  // installed on the machine.
  env.unset("PATH");
  EXPECT_EQ(media::find_ffmpeg(std::nullopt), std::nullopt);
}

// A folder the page names may be writable by anyone (as root here): the tools are taken only
// where nobody but root and this user can change them, and by their real paths.
TEST(VideoTools, OnlyToolsThatNobodyElseCanChangeAreFound) {
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  const std::string base = env.path("tmp/t");
  auto pair_in = [](const std::string& d) {
    fs::create_directories(d);
    make_tool(d + "/ffmpeg");
    make_tool(d + "/ffprobe");
  };
  enum Link { None, ToolLinks, FolderLink };
  // One row is one layout below the base. Each row uses folders of its own, because what it
  // loosens or gives away stays that way for the rest of the test.
  struct Case {
    const char* name;
    const char* tools;   // where the pair is made, below the base
    const char* named;   // the folder the page names
    // Mode 01777 differs from 0777 by the sticky bit, which keeps others from renaming or removing
    // entries they do not own. That is why a pair in a folder below "sticky" is found while one
    // below "wide" is not.
    const char* loosen;  // a path given `mode`
    mode_t mode;
    const char* foreign;  // a path given to another owner
    Link link;            // how the named folder leads to the tools when it is not theirs
    bool found;
  } cases[] = {
      {"own folder", "own", "own", nullptr, 0, nullptr, None, true},
      {"world-writable folder", "open", "open", "open", 0777, nullptr, None, false},
      {"group-writable folder", "group", "group", "group", 0775, nullptr, None, false},
      {"below a world-writable folder", "wide/in", "wide/in", "wide", 0777, nullptr, None, false},
      {"below a sticky world-writable folder", "sticky/in", "sticky/in", "sticky", 01777, nullptr,
       None, true},
      {"a tool anybody can write", "loose", "loose", "loose/ffmpeg", 0757, nullptr, None, false},
      {"a tool of another owner", "theirs", "theirs", nullptr, 0, "theirs/ffprobe", None, false},
      {"a folder of another owner", "their-dir", "their-dir", nullptr, 0, "their-dir", None, false},
      {"links to tools in a world-writable folder", "drop", "links", "drop", 0777, nullptr,
       ToolLinks, false},
      {"a link to a world-writable folder", "drop2", "via", "drop2", 0777, nullptr, FolderLink,
       false},
  };
  for (const auto& c : cases) {
    const std::string tools = base + "/" + c.tools, dir = base + "/" + c.named;
    pair_in(tools);
    // Permissions are changed only after the pair exists, and by chmod, so the umask cannot take
    // away the write bits the row is about. A row with no path to loosen passes by the first half
    // of the condition.
    ASSERT_TRUE(!c.loosen || ::chmod((base + "/" + c.loosen).c_str(), c.mode) == 0) << c.name;
    // Giving a file to another owner needs root's privilege, so the test stops here with the row's
    // name when it runs as an ordinary user.
    ASSERT_TRUE(!c.foreign || ::chown((base + "/" + c.foreign).c_str(), 4242, 4242) == 0) << c.name;
    // In the link rows the named folder is not the one holding the tools: either it is a real
    // folder with two links in it, or it is itself a link. The loose place lies behind the link,
    // so looking at the named folder's own mode would not reveal it.
    if (c.link == ToolLinks) {
      fs::create_directories(dir);
      for (const char* n : {"/ffmpeg", "/ffprobe"}) fs::create_symlink(tools + n, dir + n);
    } else if (c.link == FolderLink) {
      fs::create_directory_symlink(tools, dir);
    }
    auto t = media::find_ffmpeg(dir);
    EXPECT_EQ(t.has_value(), c.found) << c.name;
    if (t) {
      EXPECT_EQ(t->ffmpeg, fs::canonical(dir + "/ffmpeg").string()) << c.name;
    }
  }
  // A link that leads into a trusted folder is taken by its real path.
  fs::create_directories(base + "/named");
  // Relies on the first row of the table, which left an acceptable pair in "own".
  fs::create_symlink(base + "/own/ffmpeg", base + "/named/ffmpeg");
  fs::create_symlink(base + "/own/ffprobe", base + "/named/ffprobe");
  EXPECT_EQ(media::find_ffmpeg(base + "/named"),
            (media::VideoTools{base + "/own/ffmpeg", base + "/own/ffprobe"}));
  // The search path is held to the same rule.
  env.set("PATH", base + "/open:" + base + "/own");
  // The second row left "open" writable by all with a full pair in it. On PATH such a folder is
  // passed over and the search goes on to the next, whereas a chosen folder that is refused ends
  // the search.
  EXPECT_EQ(media::find_ffmpeg(std::nullopt),
            (media::VideoTools{base + "/own/ffmpeg", base + "/own/ffprobe"}));
}

// Stand-in tools that wait at a gate the test opens, so that calls pile up while they run.
void make_gated_tools(const std::string& dir) {
  fs::create_directories(dir);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    const std::string p = dir + "/" + name;
    // Each run logs "+", waits for one line from the FIFO, logs "-" and prints an answer that
    // parses as a 2 by 2 video of one second. Opening the FIFO to read blocks until somebody has
    // it open for writing. The shell's read takes no more than its own line from a pipe, so each
    // newline lets exactly one run go on. Appending keeps runs that log at the same time from
    // overwriting each other.
    std::ofstream(p) << "#!/bin/sh\n"
                        "echo + >>\"$FAKE_FF_LOG\"\n"
                        "read line <\"$FAKE_FF_GATE\"\n"
                        "echo - >>\"$FAKE_FF_LOG\"\n"
                        "printf '{\"streams\":[{\"width\":2,\"height\":2}],"
                        "\"format\":{\"duration\":\"1\"}}'\n";
    ::chmod(p.c_str(), 0755);
  }
}

// The most tools the log shows running at once, and how many ran in all.
std::pair<int, int> overlap_in(const std::string& log) {
  std::ifstream f(log);
  // The log is replayed in order: +, +, -, + gives a running count of 1, 2, 1, 2, so the answer is
  // {2, 3}. A tool logs "-" shortly before it exits, so the count can fall short of the processes
  // alive but not exceed them.
  int now = 0, most = 0, runs = 0;
  for (std::string l; std::getline(f, l);) {
    if (l == "+") {
      most = std::max(most, ++now);
      ++runs;
    } else if (l == "-") {
      --now;
    }
  }
  return {most, runs};
}

// Starts 40 probes against gated tools, checks that just the cap's worth of them run while the
// rest wait, then opens the gate and checks that every call is answered without the cap being
// passed.
TEST(VideoTools, ManyCallsAtOnceNeverRunMoreToolsThanTheCap) {
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  const std::string log = env.path("tmp/runs.log"), gate = env.path("tmp/gate");
  env.set("FAKE_FF_LOG", log);
  env.set("FAKE_FF_GATE", gate);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  make_gated_tools(env.path("tmp/gated"));
  auto tools = media::find_ffmpeg(env.path("tmp/gated"));
  ASSERT_TRUE(tools);
  const std::string video = env.path("tmp/v.mp4");
  kvtest::write_file(video, "a video");
  const unsigned cap = media::video_tool_load().cap;
  const unsigned calls = 40;
  // With a cap of 40 or more no call would have to wait, and the test would prove nothing.
  ASSERT_LT(cap, calls);
  // The peak is kept by the library across calls, so tools run by earlier tests in this process
  // could otherwise be counted in it.
  media::reset_video_tool_peak();

  std::atomic<unsigned> answered{0};
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < calls; ++i)
    callers.emplace_back([&] {
      if (media::probe_video(*tools, video)) ++answered;
    });
  // Every call has come, and each that holds a slot has its tool waiting at the gate.
  media::VideoToolLoad held;
  // No tool can finish while the gate is shut, so running and waiting calls add up to 40 once all
  // threads have arrived, and the split between them then holds still.
  for (;;) {
    held = media::video_tool_load();
    if (held.running + held.waiting == calls) break;
    std::this_thread::yield();
  }
  while (overlap_in(log).second != static_cast<int>(held.running)) std::this_thread::yield();
  EXPECT_EQ(held.running, cap);
  EXPECT_EQ(overlap_in(log).first, static_cast<int>(cap));
  // Open the gate for all: one line for each run.
  const int g = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  // Opening a FIFO for both reading and writing does not wait for a partner on Linux. The
  // descriptor stays open until all callers are joined: tools started later, for the calls that
  // had to wait, still find their lines in the pipe.
  ASSERT_GE(g, 0);
  // Forty bytes fit easily in a pipe's buffer, so a single write delivers them all before any tool
  // has read.
  const std::string lines(calls, '\n');
  ASSERT_EQ(::write(g, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  for (auto& t : callers) t.join();
  ::close(g);
  EXPECT_EQ(answered.load(), calls);
  const auto [most, runs] = overlap_in(log);
  EXPECT_EQ(runs, static_cast<int>(calls));
  // The log now also covers the calls that waited, so this checks that a freed slot is not handed
  // on too early.
  EXPECT_LE(most, static_cast<int>(cap));
  EXPECT_EQ(media::video_tool_load().peak, cap);
}

// A FIFO under a video name would hold a tool until its limit: nothing is started for it, nor
// for a link or a device, and the answer comes at once.
TEST(VideoTools, OnlyARegularFileIsHandedToATool) {
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  const std::string log = env.path("tmp/argv.log");
  env.set("FAKE_FF_LOG", log);
  auto tools = media::find_ffmpeg(fake_dir("hang"));
  ASSERT_TRUE(tools);
  const std::string fifo = env.path("tmp/clip.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  kvtest::write_file(env.path("tmp/real.mp4"), "a video");
  fs::create_symlink(env.path("tmp/real.mp4"), env.path("tmp/link.mp4"));
  fs::create_directories(env.path("tmp/folder.mp4"));
  for (const std::string& p :
       {fifo, env.path("tmp/link.mp4"), env.path("tmp/folder.mp4"), env.path("tmp/missing.mp4")}) {
    EXPECT_FALSE(media::probe_video(*tools, p)) << p;
    EXPECT_FALSE(media::grab_video_frame(*tools, p, 1, 64)) << p;
  }
  // The log lies in this test's own temporary folder and only a started tool would create it, so
  // its absence covers all eight calls above.
  EXPECT_FALSE(fs::exists(log)) << "a tool was started";
}

TEST(VideoTools, ArgumentListsAndTheSeekInAnyLocale) {
  EXPECT_EQ(media::probe_args("/v/-i.mkv"),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height:format=duration", "-of", "json",
                                      "-protocol_whitelist", "file", "-i", "/v/-i.mkv"}));
  // The seek stands before the input, so ffmpeg applies it to the input and need not decode
  // everything up to that point. The height of -2 keeps the picture's proportions and rounds to an
  // even number, and the final "-" sends the PNG to standard output.
  EXPECT_EQ(media::grab_args("/v/a b.mp4", 12.5, 64),
            (std::vector<std::string>{"-v", "error", "-ss", "12.500", "-protocol_whitelist", "file",
                                      "-i", "/v/a b.mp4", "-frames:v", "1", "-vf", "scale=64:-2",
                                      "-f", "image2pipe", "-c:v", "png", "-"}));
  // A locale with a decimal comma, where one is installed, must not reach the number.
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"})
    if (std::setlocale(LC_ALL, loc)) break;
  // Three decimals, rounded and not cut off: 1234.56789 becomes 1234.568. The product 0.1 * 100
  // has to print as a plain 10.000 whatever its last bits are.
  struct Case {
    double s;
    const char* want;
  } cases[] = {{50, "50.000"}, {0.1 * 100, "10.000"}, {1234.56789, "1234.568"}, {0, "0.000"}};
  for (const auto& c : cases) EXPECT_EQ(media::seek_text(c.s), c.want);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

TEST(VideoTools, ProbeAnswersOnlyWithAPositiveDurationStringAndIntegerSize) {
  struct Case {
    const char* json;
    bool ok;
    double duration;
    // Sizes are 32 bits wide and a larger integer keeps its low 32 bits: 4294967297 is 2^32 + 1,
    // so the second row expects a width of 1. Rows that are refused leave these fields out, as
    // they are not compared.
    uint32_t w, h;
  } cases[] = {
      {R"({"programs":[],"streams":[{"width":1920,"height":1080,"x":1}],"format":{"duration":"10.500000"}})",
       true, 10.5, 1920, 1080},
      {R"({"streams":[{"width":4294967297,"height":2}],"format":{"duration":"1"}})", true, 1, 1, 2},
      {R"({"streams":[{"width":640,"height":360}],"format":{"duration":12.5}})", false},
      {R"({"streams":[{"width":640,"height":360}],"format":{"duration":"N/A"}})", false},
      {R"({"streams":[{"width":640,"height":360}],"format":{"duration":"0.000000"}})", false},
      {R"({"streams":[{"width":640,"height":360}],"format":{"duration":"inf"}})", false},
      {R"({"streams":[],"format":{"duration":"10"}})", false},
      {R"({"format":{"duration":"10"}})", false},
      {R"({"streams":[{"width":-1,"height":360}],"format":{"duration":"10"}})", false},
      {R"({"streams":[{"width":640.5,"height":360}],"format":{"duration":"10"}})", false},
      {R"({"streams":[{"height":360}],"format":{"duration":"10"}})", false},
      {R"({"streams":[{"width":640,"height":360}]})", false},
      {R"([1,2])", false},
      {"", false},
      {R"({"streams":[{"width":640,"height":360}],"format":{"duration":"10"}} trailing)", false},
  };
  for (const auto& c : cases) {
    auto info = media::parse_probe_output(c.json);
    ASSERT_EQ(info.has_value(), c.ok) << c.json;
    if (!info) continue;
    EXPECT_EQ(info->duration, c.duration) << c.json;
    EXPECT_EQ(info->width, c.w) << c.json;
    EXPECT_EQ(info->height, c.h) << c.json;
  }
}

TEST(VideoTools, StandInToolsSeeTheWhitelistTheSeekAndThePathAsOneArgument) {
  kvtest::TempEnv env;
  const std::string log = env.path("tmp/argv.log");
  const std::string png = env.path("tmp/still.png");
  // The still is a ramp from left to right; at the last column x is 63 and the grey 252, so the
  // values stay within a byte.
  kvtest::write_file(png, kvtest::grey_png(64, 36, [](uint32_t x, uint32_t) { return x * 4; }));
  env.set("FAKE_FF_LOG", log);
  env.set("FAKE_FF_PNG", png);
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  auto tools = media::find_ffmpeg(fake_dir("record"));
  ASSERT_TRUE(tools);
  // The name holds a command substitution, a space and something that looks like an option. Passed
  // through a shell it would be split up and would create the file "x" in the working folder,
  // which the marker check below looks for.
  const std::string video = env.path("tmp/$(touch x) -i.mkv");
  kvtest::write_file(video, "a video");
  const std::string marker = "x";

  auto info = media::probe_video(*tools, video);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->duration, 100.0);
  EXPECT_EQ(info->width, 640u);
  auto frame =
      media::grab_video_frame(*tools, video, info->duration * media::FRAME_POSITIONS[2], 64);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 36u);

  // Read before the failing grabs further down, which start the same tool and would add runs to
  // the log.
  const auto runs = runs_in(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{tools->ffprobe, "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "stream=width,height:format=duration", "-of",
                                      "json", "-protocol_whitelist", "file", "-i", video}));
  // The probe's 100 seconds times FRAME_POSITIONS[2] must arrive as 50.000, so this also pins that
  // position at one half.
  EXPECT_EQ(runs[1], (std::vector<std::string>{tools->ffmpeg, "-v", "error", "-ss", "50.000",
                                               "-protocol_whitelist", "file", "-i", video,
                                               "-frames:v", "1", "-vf", "scale=64:-2", "-f",
                                               "image2pipe", "-c:v", "png", "-"}));
  EXPECT_FALSE(fs::exists(marker));

  // Output that is no PNG, or none at all, gives no still.
  kvtest::write_file(png, "not a picture");
  EXPECT_FALSE(media::grab_video_frame(*tools, video, 1, 64));
  env.set("FAKE_FF_PNG", env.path("tmp/none.png"));
  EXPECT_FALSE(media::grab_video_frame(*tools, video, 1, 64));
  // A tool that cannot start gives nothing either.
  EXPECT_FALSE(media::probe_video({env.path("tmp/no"), env.path("tmp/no")}, video));
}

TEST(VideoTools, AToolThatHangsIsEndedAtTheLimit) {
  kvtest::TempEnv env;
  const std::string log = env.path("tmp/argv.log");
  env.set("FAKE_FF_LOG", log);
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  auto tools = media::find_ffmpeg(fake_dir("hang"));
  ASSERT_TRUE(tools);
  os::set_spawn_limit_cap(300ms);
  kvtest::write_file(env.path("tmp/a.mp4"), "a video");
  const auto t0 = std::chrono::steady_clock::now();
  auto frame = media::grab_video_frame(*tools, env.path("tmp/a.mp4"), 1, 64);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Reset before any check, because an ASSERT that fails leaves the test at once and the 300 ms
  // would then stay in force for later tests.
  os::set_spawn_limit_cap(0ms);
  EXPECT_FALSE(frame);
  // Far above the 300 ms limit, so that a slow machine does not fail the test, yet low enough to
  // catch a call that waits on the tool.
  EXPECT_LT(took, 30s);
  const auto runs = runs_in(log);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_FALSE(runs[0].empty());
  const std::string pid_line = runs[0].back();
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // line begins with "pid ".
  ASSERT_EQ(pid_line.rfind("pid ", 0), 0u);
  // A process that was killed but not yet waited for keeps its entry in /proc, so this checks that
  // the tool was both ended and reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid_line.substr(4)));
}

// The real tools from Debian's ffmpeg, on a clip the test makes.
TEST(VideoTools, RealFfmpegProbesAndGrabsAClip) {
  kvtest::TempEnv env;
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  // A chosen folder keeps PATH out of the search, so another ffmpeg earlier on PATH is not picked
  // up.
  auto tools = media::find_ffmpeg("/usr/bin");
  if (!tools) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string clip = env.path("tmp/-clip one.mp4");
  auto made = os::spawn(
      {.program = tools->ffmpeg,
       .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=10",
                "-pix_fmt", "yuv420p", "-y", clip},
       .limit = 60s});
  ASSERT_TRUE(made && made->success() && fs::exists(clip));

  auto info = media::probe_video(*tools, clip);
  ASSERT_TRUE(info);
  // The length is compared with some slack, since it depends on how the container records it,
  // while width and height must be exact.
  EXPECT_NEAR(info->duration, 4.0, 0.2);
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  auto frame =
      media::grab_video_frame(*tools, clip, info->duration * media::FRAME_POSITIONS[1], 64);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64u);
  // The clip is 320 by 240, so a width of 64 gives 64 * 240 / 320 = 48, which is even already.
  EXPECT_EQ(frame->height, 48u);
  // Past the end ffmpeg writes nothing; a file that is no video gives no probe.
  EXPECT_FALSE(media::grab_video_frame(*tools, clip, 50, 64));
  // A regular file with a video's name passes the check made before a tool is started, so here it
  // is the real tools' own failure that must lead to no answer.
  const std::string text = env.path("tmp/notes.mp4");
  kvtest::write_file(text, "just text\n");
  EXPECT_FALSE(media::probe_video(*tools, text));
  EXPECT_FALSE(media::grab_video_frame(*tools, text, 1, 64));
}

}  // namespace
}  // namespace kv
