// The preview pane's content: what kind of item is selected, the start of a text file in its
// encoding, a video's length and size, and the picture or still frame as a JPEG.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/video_tools.h"
#include "core/os/error.h"

namespace kv::media {

enum class PreviewKind : uint8_t { Image, Text, Video, Other };
std::string_view preview_kind_name(PreviewKind k);

// The kind by the name alone: picture and video extensions first (so "ts" is a video), then
// text extensions, then dot-files as text.
PreviewKind file_preview_kind(std::string_view name);

enum class TextEncoding : uint8_t { Utf8, Utf16, Big5, Unknown, Binary };

struct DecodedText {
  std::string text;  // UTF-8
  TextEncoding encoding = TextEncoding::Utf8;
  bool binary() const { return encoding == TextEncoding::Binary; }
};
DecodedText decode_text_preview(std::string_view bytes);

inline constexpr size_t kPreviewBytes = 262144;
inline constexpr size_t kPreviewLines = 200;

struct TextPreview {
  std::string text;
  std::string encoding;  // "UTF-8", "UTF-16", "Big5", the translated unknown label, or ""
  uint64_t lines = 0;
  bool truncated = false;
  bool binary = false;
};
// The first lines of the file (regular files only: anything else is refused before a read).
std::expected<TextPreview, os::OsError> text_preview(const std::string& path, size_t most_lines);

// An item as the index has it, read under the index lock.
struct PreviewTarget {
  PreviewKind kind = PreviewKind::Other;  // "other" for folders, links and special files
  bool plain_file = false;                // a file that is no link or special file: may be opened
  std::string path_bytes;                 // for file calls
  std::string path;                       // display text
  std::string name;                       // display text
  uint64_t size = 0;
  uint32_t mtime = 0;
};

struct Preview {
  PreviewKind kind = PreviewKind::Other;
  std::string path;
  std::string name;
  uint64_t size = 0;
  uint32_t mtime = 0;
  std::optional<TextPreview> text;
  std::optional<VideoInfo> video;
  std::optional<std::string> note;  // translated
};

// The disk part of the preview: the text's start, or a video probe; nothing is opened for
// pictures and other items.
Preview make_preview(const PreviewTarget& t, std::optional<std::string_view> ffmpeg_dir);

inline constexpr uint32_t kPreviewMinBox = 64;
inline constexpr uint32_t kPreviewMaxBox = 1200;
// The picture, or a video's still at a tenth of its length, fitted into max x max as a JPEG;
// none when none can be made. Folders, links and special files are never opened.
std::optional<std::vector<uint8_t>> preview_image_jpeg(const PreviewTarget& t, uint32_t max,
                                                       std::optional<std::string_view> ffmpeg_dir);

}  // namespace kv::media
