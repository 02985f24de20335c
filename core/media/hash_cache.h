// The hash caches of the similar-pictures and similar-videos searches: what each hashed file
// gave, kept in a JSON file of the data folder and used again while the file's size and
// modification time stay the same.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/media/dhash.h"
#include "core/media/hashed_video.h"
#include "core/os/error.h"
#include "core/os/path_style.h"

namespace kv::media {

struct ImageCacheEntry {
  uint64_t size = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ImageHash hash;
  bool operator==(const ImageCacheEntry&) const = default;
};

struct ImageHashCache {
  std::unordered_map<std::string, ImageCacheEntry> map;
  std::unordered_map<std::string, SegmentHashes> seg;  // long pictures only
};

struct VideoCacheEntry {
  uint64_t size = 0;
  uint32_t mtime = 0;
  double duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<FrameHash> frames;
  bool operator==(const VideoCacheEntry&) const = default;
};

struct VideoHashCache {
  std::unordered_map<std::string, VideoCacheEntry> map;
};

// The cache key of a path given as exact bytes: the bytes themselves where names are
// case-sensitive, else their lower case. None when the path is not well-formed UTF-8: its
// JSON form would be display text, which two different names can share.
std::optional<std::string> cache_key(std::string_view path, const PathStyle& style = kNativeStyle);

std::string image_cache_path();
std::string video_cache_path();

// Any failure (missing file, invalid text, wrong shape, a top-level member given twice) gives
// an empty cache.
ImageHashCache load_image_cache(const std::string& path);
VideoHashCache load_video_cache(const std::string& path);
// Parses a cache file's text; none when it is not a valid cache.
std::optional<ImageHashCache> parse_image_cache(std::string_view text);
std::optional<VideoHashCache> parse_video_cache(std::string_view text);

// Compact JSON text of a cache; entries whose key is not well-formed UTF-8 are left out.
std::string image_cache_text(const ImageHashCache& cache);
std::string video_cache_text(const VideoHashCache& cache);

// Creates the missing folders and replaces the file in one step.
std::expected<void, os::OsError> save_image_cache(const ImageHashCache& cache,
                                                  const std::string& path);
std::expected<void, os::OsError> save_video_cache(const VideoHashCache& cache,
                                                  const std::string& path);

}  // namespace kv::media
