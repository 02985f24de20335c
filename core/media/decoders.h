// One decoder per format, each reporting failure through its library's own error path.
#pragma once
#include <optional>
#include <span>

#include "core/media/image.h"

namespace kv::media::detail {

std::optional<Image> decode_png(std::span<const uint8_t> bytes, uint64_t limit);
std::optional<Image> decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit);
std::optional<Image> decode_webp(std::span<const uint8_t> bytes, uint64_t limit);
std::optional<Image> decode_gif(std::span<const uint8_t> bytes, uint64_t limit);
std::optional<Image> decode_bmp(std::span<const uint8_t> bytes, uint64_t limit);

}  // namespace kv::media::detail
