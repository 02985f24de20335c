/*
 * Decodes a still WebP in memory into an 8-bit Image, with four channels if the header reports
 * alpha and three otherwise. The header settles size and channels, so the limit is checked before
 * the picture is allocated, and libwebp then decodes straight into its pixels.
 */
#include <webp/decode.h>

#include "core/media/decoders.h"

namespace kv::media::detail {

std::optional<Image> decode_webp(std::span<const uint8_t> bytes, uint64_t limit) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  // An animation has no single picture to compare.
  if (f.has_animation || f.width <= 0 || f.height <= 0) return std::nullopt;
  const uint8_t channels = f.has_alpha ? 4 : 3;
  if (!fits_limit(uint64_t(f.width), uint64_t(f.height), channels, limit)) return std::nullopt;
  Image img = blank_image(uint32_t(f.width), uint32_t(f.height), channels, 8);
  const int stride = static_cast<int>(img.stride());
  const uint8_t* got =
      f.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride);
  if (!got) return std::nullopt;
  return img;
}

}  // namespace kv::media::detail
