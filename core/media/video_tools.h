// The video tools the user supplies (ffmpeg and ffprobe): finding them, learning a video's
// length and picture size, and taking one still frame as a decoded picture. The system never
// decodes video itself.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/image.h"

namespace kv::media {

struct VideoTools {
  std::string ffmpeg;
  std::string ffprobe;
  bool operator==(const VideoTools&) const = default;
};

struct VideoInfo {
  double duration = 0;  // seconds, always above 0
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where the five stills of a video are taken, as fractions of its length.
inline constexpr std::array<double, 5> FRAME_POSITIONS = {0.1, 0.3, 0.5, 0.7, 0.9};

// A tool that never ends would hold its caller for good; past this it is ended.
inline constexpr std::chrono::milliseconds kVideoToolLimit{60000};

// Both tools in the given folder, else in the first PATH folder that holds both; none when
// KV_MARLHOFT_NO_FFMPEG is set to a non-empty value. An empty folder counts as none given.
std::optional<VideoTools> find_ffmpeg(std::optional<std::string_view> folder);
// Both tools in exactly that folder (regular files this process may execute, which only root or
// this user can change, as os::trusted_program_in_folder says), by their real paths; or none.
std::optional<VideoTools> tools_in_folder(const std::string& folder);

// How many tools run at once, all callers together, and how many callers wait for one; probes
// and grabs take a slot each and give nothing for a path that is no regular file.
struct VideoToolLoad {
  unsigned running = 0, waiting = 0, peak = 0, cap = 0;
};
VideoToolLoad video_tool_load();
// Starts a new peak from the tools running now (tests).
void reset_video_tool_peak();

// The argument lists of the two runs. Each input is opened through the file protocol alone, so
// a crafted file (a playlist under a video name) cannot make the tools reach the network.
std::vector<std::string> probe_args(const std::string& path);
std::vector<std::string> grab_args(const std::string& path, double seconds, uint32_t width);
// Seconds with exactly three decimals and a "." whatever the user's locale.
std::string seek_text(double seconds);

// What ffprobe's JSON says of the first video stream and the format; none unless it holds a
// positive duration string and integer width and height.
std::optional<VideoInfo> parse_probe_output(std::string_view json);

// What ffprobe says of the video; none when the path is no regular file (links not followed).
std::optional<VideoInfo> probe_video(const VideoTools& tools, const std::string& path);
// One still `width` pixels wide (ffmpeg keeps the aspect ratio), decoded from the PNG that
// ffmpeg writes to its output; none when it writes nothing or no readable PNG, or when the path
// is no regular file.
std::optional<Image> grab_video_frame(const VideoTools& tools, const std::string& path,
                                      double seconds, uint32_t width);

}  // namespace kv::media
