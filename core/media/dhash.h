// Difference hashes of pictures and their comparison. The arithmetic of the reduction and of the
// grey conversion is fixed bit for bit, because hashes are kept in cache files and a picture
// hashed again must give the same bits.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/media/image.h"

namespace kv::media {

// Horizontal-gradient bits, then vertical-gradient bits; pixel (x, y) of the 8 x 8 grid lands
// in bit 63 - (8y + x).
struct ImageHash {
  uint64_t h = 0;
  uint64_t v = 0;
  bool operator==(const ImageHash&) const = default;
};
using SegmentHashes = std::array<ImageHash, 4>;

// One picture hashed by the similar-pictures search.
struct HashedImage {
  std::optional<SegmentHashes> segments;  // present for long pictures
  std::string path;
  uint64_t size = 0;
  ImageHash hash;
  uint32_t id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Area-averaging resize in the picture's own layout (alpha included).
Image resize_area(const Image& img, uint32_t width, uint32_t height);
// 8-bit grey with sRGB luminance weights; alpha is ignored.
Image to_grey8(const Image& img);
// The grey value of one 8-bit RGB pixel, by the rule of to_grey8.
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b);

// A picture with transparent parts is hashed as it looks laid over a plain background (mid grey,
// or white or black where grey leaves it flat), by exact cell edges and with neighbours within 4
// grey levels counted as equal; an opaque one as it is, by the fixed rule above.
ImageHash image_dhash(const Image& img);
// A picture whose long side is more than three times its short side.
bool is_long(uint32_t width, uint32_t height);
// Four hashes, one per quarter of the long side, from its start to its end.
SegmentHashes image_segment_hashes(const Image& img);

uint32_t hamming(const ImageHash& a, const ImageHash& b);
bool images_similar(const HashedImage& a, const HashedImage& b, uint32_t threshold);

}  // namespace kv::media
