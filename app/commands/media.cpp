// The preview pane and the videos: file previews, the video tools, their frames and the
// similar-videos job.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "app/commands/similar.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/index/tree_ops.h"
#include "core/media/hash_cache.h"
#include "core/media/preview.h"
#include "core/media/sim_videos.h"
#include "core/media/thumbnail.h"
#include "core/media/video_tools.h"

namespace kv {
namespace {

// Used both for grabbing a video frame and for encoding it, so the two steps agree on the box.
constexpr uint32_t kFrameBox = 200;

// JSON has no form for NaN or infinity, so such a number is sent as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json video_tools_json(const media::VideoTools& t) {
  json o = json::object();
  o["ffmpeg"] = t.ffmpeg;
  o["ffprobe"] = t.ffprobe;
  return o;
}

// The keys "text", "video" and "note" are present in every answer and null when there is nothing
// to show. A video is an array of duration, width and height: [12.5, 1920, 1080], or [null, 1920,
// 1080] when the duration is not a finite number.
json preview_json(const media::Preview& p) {
  json o = json::object();
  o["kind"] = std::string(media::preview_kind_name(p.kind));
  o["path"] = p.path;
  o["name"] = p.name;
  o["size"] = p.size;
  o["mtime"] = p.mtime;
  if (p.text) {
    json t = json::object();
    t["text"] = p.text->text;
    t["encoding"] = p.text->encoding;
    t["lines"] = p.text->lines;
    t["truncated"] = p.text->truncated;
    t["binary"] = p.text->binary;
    o["text"] = std::move(t);
  } else {
    o["text"] = nullptr;
  }
  o["video"] =
      p.video ? json::array({finite_or_null(p.video->duration), p.video->width, p.video->height})
              : json(nullptr);
  o["note"] = or_null(p.note);
  return o;
}

// The view borrows the characters of `d` and must not outlive it. The callers here build it inside
// the call that uses it, where even a temporary string is still alive. An empty string stays a
// present, empty view; only a missing one gives nullopt.
std::optional<std::string_view> opt_dir(const std::optional<std::string>& d) {
  if (!d) return std::nullopt;
  return std::string_view(*d);
}

// The item as the preview needs it, read under the index lock. Folders, links and special
// files are "other" and never opened, whatever their names say.
std::expected<media::PreviewTarget, std::string> preview_target(AppState& app, NodeId id,
                                                                const char* label) {
  KV_TRY(cur, current_index(app));
  IndexGuard g = lock_index(*cur.state, label);
  const Tree& t = g.tree();
  // The bound is tested before t.node(id), as the id comes from the page and may belong to a
  // larger tree than this one.
  if (id >= t.node_count()) return std::unexpected(translate("err.noItem"));
  const Node& n = t.node(id);
  media::PreviewTarget out;
  // Everything the preview needs is gathered before the release, so the file can be opened later
  // without the lock. `path_bytes` holds the exact name on disk beside the text forms in `name`
  // and `path`.
  out.name = node_name_text(t, id);
  out.path = full_path(t, id);
  out.path_bytes = node_path_bytes(t, id);
  out.size = n.size;
  out.mtime = n.mtime;
  out.plain_file = !n.is_dir() && !n.is_reparse();
  out.kind = out.plain_file ? media::file_preview_kind(out.name) : media::PreviewKind::Other;
  release_index_lock(g);
  return out;
}

Reply preview(const Args& a, Ctx& c) {
  KV_TRY(target, preview_target(c.state, a.id("id"), "preview"));
  return ok(preview_json(media::make_preview(target, opt_dir(a.opt_text("ffmpegDir")))));
}

Reply preview_image(const Args& a, Ctx& c) {
  KV_TRY(target, preview_target(c.state, a.id("id"), "preview_image"));
  // The limit comes before the cast. A "max" of 4294967296 would be cut to 0 by the cast alone;
  // here it becomes 4294967295.
  const uint32_t max =
      static_cast<uint32_t>(std::min<uint64_t>(a.u("max"), std::numeric_limits<uint32_t>::max()));
  auto jpeg = media::preview_image_jpeg(target, max, opt_dir(a.opt_text("ffmpegDir")));
  // Whatever kept the image from being made, the page gets this one message.
  if (!jpeg) return fail(translate("sim.noPreview"));
  return ok_bytes(std::move(*jpeg));
}

// A path from the page must be absolute, so it can never be read as a tool's protocol
// ("concat:", "http:"); when it names an item of the index, that item's exact bytes are used.
std::optional<std::string> page_path_bytes(AppState& app, const std::string& path,
                                           const char* label) {
  // The test for an empty path must stand first, as front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto cur = current_index(app);
  // A missing index is no failure: the page's path is used as it stands, just as when no item
  // matches it below. Only a path that is not absolute gives nullopt.
  if (!cur) return path;
  IndexGuard g = lock_index(*cur->state, label);
  std::optional<std::string> bytes;
  if (auto id = find_by_path(g.tree(), path)) bytes = node_path_bytes(g.tree(), *id);
  release_index_lock(g);
  return bytes ? bytes : path;
}

Reply sim_video_frame(const Args& a, Ctx& c) {
  auto tools = media::find_ffmpeg(opt_dir(a.opt_text("dir")));
  if (!tools) return fail(translate("err.needFfmpeg"));
  const uint64_t index = a.u("index");
  // The index is checked here because it is used as a subscript into FRAME_POSITIONS further down.
  if (index >= media::FRAME_POSITIONS.size()) return fail(translate("err.noFrame"));
  auto path = page_path_bytes(c.state, a.text("path"), "sim_video_frame");
  if (!path) return fail(translate("err.video"));
  // A position is a share of the duration the page sends: 0.5 of a duration of 60 would give 30.
  const double at = a.f("duration") * media::FRAME_POSITIONS[index];
  auto frame = media::grab_video_frame(*tools, *path, at, kFrameBox);
  if (!frame) return fail(translate("err.video"));
  return ok_bytes(media::thumbnail_jpeg(*frame, kFrameBox));
}

// The tools are looked for before the index, so a missing ffmpeg is what the page hears first;
// the job already in the slot is then left alone.
Reply sim_videos_start(const Args& a, Ctx& c) {
  auto tools = media::find_ffmpeg(opt_dir(a.opt_text("dir")));
  if (!tools) return fail(translate("ff.need"));
  KV_TRY(cur, current_index(c.state));
  auto job = media::new_sim_job<media::HashedVideo>(cur.generation);
  // The slot takes its share of the job before the pointer is moved into the thread call below,
  // which leaves `job` empty.
  c.state.sim_videos.replace(job);
  media::start_sim_videos_thread(std::move(job), with_copy_of(cur.state, "sim_videos"),
                                 std::move(*tools), a.id("id"), a.u("minSize"),
                                 media::video_cache_path());
  return ok_null();
}

// The threshold comes with each status call and is no part of the start, so the page can try
// another one without starting a new job. group_videos is handed over as the function that forms
// the groups.
Reply sim_videos_status(const Args& a, Ctx& c) {
  return sim_kind_status<media::HashedVideo>(
      c, c.state.sim_videos, static_cast<uint32_t>(a.u("threshold")), media::group_videos);
}

Reply sim_video_tools(const Args& a, Ctx&) {
  // Missing tools are a normal answer here, sent as null, while sim_video_frame and
  // sim_videos_start fail without them.
  auto tools = media::find_ffmpeg(opt_dir(a.opt_text("dir")));
  return ok(tools ? video_tools_json(*tools) : json(nullptr));
}

}  // namespace

// Previews, frames and the grouping in the status work within the call and are registered as
// RunOn::Blocking. sim_videos_start leaves its long work to the job's thread.
void register_media_commands() {
  register_handler("preview", preview, RunOn::Blocking);
  register_handler("preview_image", preview_image, RunOn::Blocking);
  register_handler("sim_video_tools", sim_video_tools);
  register_handler("sim_video_frame", sim_video_frame, RunOn::Blocking);
  register_handler("sim_videos_start", sim_videos_start);
  register_handler("sim_videos_status", sim_videos_status, RunOn::Blocking);
}

}  // namespace kv
