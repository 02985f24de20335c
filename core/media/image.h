// Pictures decoded into pixels: the formats the similar-pictures search, the thumbnails and the
// previews read, chosen by the content's leading bytes and refused before any pixel memory is
// taken when they would pass a limit.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::media {

// Pixel memory a picture may take; a video frame has a smaller limit of its own.
inline constexpr uint64_t kPictureLimit = 1ull << 30;
inline constexpr uint64_t kFrameLimit = 512ull << 20;

// A decoded picture in the decoder's own layout: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
// interleaved channels of 8 or 16 bits, rows top to bottom without padding. Exactly one of the
// two pixel vectors is used, the one of `bits`.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 3;
  uint8_t bits = 8;
  std::vector<uint8_t> px8;
  std::vector<uint16_t> px16;

  bool colour() const { return channels >= 3; }
  size_t stride() const { return size_t{width} * channels; }
  uint32_t at(uint32_t x, uint32_t y, uint32_t c) const {
    const size_t i = size_t{y} * stride() + size_t{x} * channels + c;
    return bits == 16 ? px16[i] : px8[i];
  }
  uint32_t channel_max() const { return bits == 16 ? 65535u : 255u; }
};

// An empty picture of the given shape with zeroed pixels.
Image blank_image(uint32_t width, uint32_t height, uint8_t channels, uint8_t bits);

// Whether a picture of this shape stays within `limit` bytes of pixel memory.
bool fits_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit);

enum class ImageFormat : uint8_t { Unknown, Png, Jpeg, Webp, Gif, Bmp };
// The format named by the leading bytes, else by the extension (the text after the last ".").
ImageFormat sniff_format(std::span<const uint8_t> head, std::string_view name);

// Decodes a picture held in memory; none when it is damaged, of no known format, of a kind
// left out (animated WebP, CMYK JPEG) or larger than `limit`.
std::optional<Image> decode_image(std::span<const uint8_t> bytes, std::string_view name,
                                  uint64_t limit = kPictureLimit);

// Opens a user's file (regular files only) and decodes it; none on any failure.
std::optional<Image> open_image(const std::string& path, uint64_t limit = kPictureLimit);

}  // namespace kv::media
