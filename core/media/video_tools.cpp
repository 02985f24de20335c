#include "core/media/video_tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/media/decoders.h"
#include "core/os/fs.h"
#include "core/os/spawn.h"
#include "core/os/sys.h"

namespace kv::media {
namespace {

// The tools running at once in the whole process: the similar-videos job, the preview pane and
// the page's frame requests share them, so that many calls at once never start a process each.
class ToolSlots {
 public:
  explicit ToolSlots(unsigned cap) : cap_(cap) {}
  void acquire() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return running_ < cap_; });
    --waiting_;
    peak_ = std::max(peak_, ++running_);
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    cv_.notify_one();
  }
  VideoToolLoad load() {
    std::lock_guard lk(mu_);
    return {running_, waiting_, peak_, cap_};
  }
  void reset_peak() {
    std::lock_guard lk(mu_);
    peak_ = running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_ = 0, waiting_ = 0, peak_ = 0;
  const unsigned cap_;
};

ToolSlots& tool_slots() {
  // Never destroyed: a detached job may still be running a tool when the process ends.
  static auto* slots = new ToolSlots(std::clamp(os::cpu_count(), 4u, 16u));
  return *slots;
}

// A FIFO would hold the tool until its limit, and a device may act on being opened: only a
// regular file itself (no link followed) is handed to a tool.
bool plain_file(const std::string& path) {
  auto st = os::link_stat(path);
  return st && st->regular;
}

// Only standard output matters; a tool's complaints on standard error are never read.
std::optional<std::string> run_tool(const std::string& program, std::vector<std::string> args,
                                    const std::string& input) {
  if (!plain_file(input)) return std::nullopt;
  ToolSlots& slots = tool_slots();
  slots.acquire();
  struct Release {
    ToolSlots& s;
    ~Release() { s.release(); }
  } release{slots};
  // Looked at again once a slot is ours: the wait may have been long.
  if (!plain_file(input)) return std::nullopt;
  os::SpawnRequest req;
  req.program = program;
  req.args = std::move(args);
  req.limit = kVideoToolLimit;
  // A frame PNG is far below this even at the preview's largest size.
  req.output_cap = size_t{256} << 20;
  auto r = os::spawn(req);
  if (!r || r->end == os::SpawnEnd::TimedOut || r->end == os::SpawnEnd::Capped) return std::nullopt;
  return std::move(r->out);
}

std::optional<uint32_t> low_u32(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return static_cast<uint32_t>(v.get<uint64_t>() & 0xFFFFFFFFu);
}

}  // namespace

VideoToolLoad video_tool_load() { return tool_slots().load(); }
void reset_video_tool_peak() { tool_slots().reset_peak(); }

std::optional<VideoTools> tools_in_folder(const std::string& folder) {
  // A folder the page names may be one anybody can write to; what runs must be ours.
  auto ffmpeg = os::trusted_program_in_folder(folder, "ffmpeg");
  auto ffprobe = os::trusted_program_in_folder(folder, "ffprobe");
  if (!ffmpeg || !ffprobe) return std::nullopt;
  return VideoTools{std::move(*ffmpeg), std::move(*ffprobe)};
}

std::optional<VideoTools> find_ffmpeg(std::optional<std::string_view> folder) {
  if (const char* off = std::getenv("KV_MARLHOFT_NO_FFMPEG"); off && *off) return std::nullopt;
  if (folder && !folder->empty()) return tools_in_folder(std::string(*folder));
  for (const auto& dir : os::search_folders())
    if (auto t = tools_in_folder(dir)) return t;
  return std::nullopt;
}

std::string seek_text(double seconds) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000");
}

std::vector<std::string> probe_args(const std::string& path) {
  // "-i" keeps a path that begins with "-" from being read as an option.
  return {"-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height:format=duration",
          "-of",
          "json",
          "-protocol_whitelist",
          "file",
          "-i",
          path};
}

std::vector<std::string> grab_args(const std::string& path, double seconds, uint32_t width) {
  return {"-v",
          "error",
          "-ss",
          seek_text(seconds),
          "-protocol_whitelist",
          "file",
          "-i",
          path,
          "-frames:v",
          "1",
          "-vf",
          "scale=" + std::to_string(width) + ":-2",
          "-f",
          "image2pipe",
          "-c:v",
          "png",
          "-"};
}

std::optional<VideoInfo> parse_probe_output(std::string_view text) {
  // The tool's own output: a member it prints twice keeps its later value.
  auto doc = read_json(text, JsonRules{.repeat = Repeat::keep_last});
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const json& v = doc->value;
  const auto streams = v.find("streams");
  const auto format = v.find("format");
  if (streams == v.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  if (format == v.end() || !format->is_object()) return std::nullopt;
  const auto dur = format->find("duration");
  if (dur == format->end() || !dur->is_string()) return std::nullopt;
  const std::string& d = dur->get_ref<const std::string&>();
  double duration = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), duration);
  // An infinite length would put every still at an unusable seek point.
  if (ec != std::errc() || end != d.data() + d.size() || !std::isfinite(duration) ||
      !(duration > 0))
    return std::nullopt;
  const json& first = (*streams)[0];
  if (!first.is_object() || !first.contains("width") || !first.contains("height"))
    return std::nullopt;
  auto w = low_u32(first["width"]);
  auto h = low_u32(first["height"]);
  if (!w || !h) return std::nullopt;
  return VideoInfo{duration, *w, *h};
}

std::optional<VideoInfo> probe_video(const VideoTools& tools, const std::string& path) {
  auto out = run_tool(tools.ffprobe, probe_args(path), path);
  if (!out) return std::nullopt;
  return parse_probe_output(*out);
}

std::optional<Image> grab_video_frame(const VideoTools& tools, const std::string& path,
                                      double seconds, uint32_t width) {
  auto out = run_tool(tools.ffmpeg, grab_args(path, seconds, width), path);
  if (!out || out->empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(out->data());
  return detail::decode_png({p, out->size()}, kFrameLimit);
}

}  // namespace kv::media
