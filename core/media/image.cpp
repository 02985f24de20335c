/*
 * Brings a picture from a path or a byte buffer to pixels. open_image bounds the file's size,
 * reads it piece by piece and passes the bytes to decode_image, which lets sniff_format choose one
 * decoder and hands the limit on to it. blank_image allocates whatever shape it is given, so a
 * shape from outside has to pass fits_limit before it.
 */
#include "core/media/image.h"

#include <algorithm>
#include <cstring>

#include "core/media/decoders.h"
#include "core/os/fs.h"

namespace kv::media {

Image blank_image(uint32_t width, uint32_t height, uint8_t channels, uint8_t bits) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.bits = bits;
  // Widened before multiplying: 70000 x 70000 would already wrap in 32 bits.
  const size_t n = size_t{width} * height * channels;
  if (bits == 16)
    img.px16.assign(n, 0);
  else
    img.px8.assign(n, 0);
  return img;
}

bool fits_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit) {
  // An empty picture needs no pixel memory, so it passes under any limit.
  if (width == 0 || height == 0) return true;
  // Width and height are at most 32 bits each, so the pixel count alone cannot overflow.
  const uint64_t pixels = width * height;
  // Dividing the limit avoids a product that could overflow. With limit 10 and 3 bytes per pixel,
  // 10 / 3 = 3, so three pixels (9 bytes) pass and four (12) do not. bytes_per_pixel must not be
  // zero.
  return pixels <= limit / bytes_per_pixel;
}

namespace {

std::string lower_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The length is compared first, so a short head is a mismatch and is not read past its end.
bool starts(std::span<const uint8_t> head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() &&
         std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

ImageFormat sniff_format(std::span<const uint8_t> head, std::string_view name) {
  if (starts(head, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts(head, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  // Bytes 4 to 7 hold the RIFF size and are skipped; the second test keeps out other RIFF files
  // such as WAV.
  if (starts(head, "RIFF") && starts(head, "WEBP", 8)) return ImageFormat::Webp;
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return ImageFormat::Gif;
  if (starts(head, "BM")) return ImageFormat::Bmp;
  // Reached when no signature matched, so a PNG named .jpg is still decoded as PNG.
  const std::string ext = lower_ext(name);
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return ImageFormat::Jpeg;
  if (ext == "webp") return ImageFormat::Webp;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "bmp" || ext == "dib") return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

std::optional<Image> decode_image(std::span<const uint8_t> bytes, std::string_view name,
                                  uint64_t limit) {
  switch (sniff_format(bytes, name)) {
    case ImageFormat::Png:
      return detail::decode_png(bytes, limit);
    case ImageFormat::Jpeg:
      return detail::decode_jpeg(bytes, limit);
    case ImageFormat::Webp:
      return detail::decode_webp(bytes, limit);
    case ImageFormat::Gif:
      return detail::decode_gif(bytes, limit);
    case ImageFormat::Bmp:
      return detail::decode_bmp(bytes, limit);
    case ImageFormat::Unknown:
      break;
  }
  return std::nullopt;
}

std::optional<Image> open_image(const std::string& path, uint64_t limit) {
  auto file = os::open_read(path);
  if (!file) return std::nullopt;
  // No encoded picture within the pixel limit is much larger than its pixels, so a bigger file
  // is refused before it is read into memory.
  const uint64_t size = file->size();
  // The default limit of 1024 MiB lets files up to 1152 MiB through.
  if (size > limit + limit / 8) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  uint64_t off = 0;
  while (off < size) {
    // Asks for at most 1 MiB at a time; off advances by what arrived, so short reads are
    // continued.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - off, 1u << 20));
    auto got = file->read_at(off, bytes.data() + off, want);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    off += *got;
  }
  // A file that shrank since it was opened is decoded as far as it goes, like a truncated one.
  bytes.resize(static_cast<size_t>(off));
  return decode_image(bytes, path, limit);
}

}  // namespace kv::media
