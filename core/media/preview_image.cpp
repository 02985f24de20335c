/*
 * Gives a still JPEG by one of two routes: a name that is not a video's goes straight to the
 * thumbnail maker, while a video passes through tool lookup, probe and frame grab, where the first
 * step without a result ends the attempt.
 */
#include "core/media/preview.h"

#include <algorithm>

#include "core/media/thumbnail.h"

namespace kv::media {

std::optional<std::vector<uint8_t>> preview_image_jpeg(const PreviewTarget& t, uint32_t max,
                                                       std::optional<std::string_view> ffmpeg_dir) {
  if (!t.plain_file) return std::nullopt;
  // Both routes get the bounded box: a request for 20 becomes 64, one for 5000 becomes 1200.
  max = std::clamp(max, kPreviewMinBox, kPreviewMaxBox);
  if (file_preview_kind(t.name) != PreviewKind::Video)
    return make_thumbnail_jpeg(t.path_bytes, max);
  auto tools = find_ffmpeg(ffmpeg_dir);
  if (!tools) return std::nullopt;
  auto info = probe_video(*tools, t.path_bytes);
  if (!info) return std::nullopt;
  auto frame = grab_video_frame(*tools, t.path_bytes, info->duration * 0.1, max);
  if (!frame) return std::nullopt;
  return thumbnail_jpeg(*frame, max);
}

}  // namespace kv::media
