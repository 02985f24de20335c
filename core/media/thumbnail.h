// Small JPEG pictures for the result lists and the preview: very long pictures are cut into
// pieces laid side by side first, so that they stay readable in a square box.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/media/image.h"

namespace kv::media {

inline constexpr int kThumbnailQuality = 80;

// 8-bit RGB of any decoded layout: grey fills all three channels, alpha is dropped, 16-bit
// samples are scaled down.
Image to_rgb8(const Image& img);

// The picture itself when its long side is at most three times its short side, else its
// pieces on a grey 8-bit RGB canvas.
Image tile_long_image(Image img);

// Baseline JPEG of 8-bit RGB pixels; empty only if the library fails.
std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality);

// The picture fitted into a `max` x `max` box (enlarged when smaller), as a JPEG.
std::vector<uint8_t> thumbnail_jpeg(const Image& img, uint32_t max);

// A user's picture file as a thumbnail; none when it cannot be read or decoded.
std::optional<std::vector<uint8_t>> make_thumbnail_jpeg(const std::string& path, uint32_t max);

}  // namespace kv::media
