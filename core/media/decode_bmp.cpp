/*
 * Decodes a BMP held in memory into an 8-bit Image of three or four channels. decode_bmp checks
 * the headers, picks a pixel layout from the bit depth and compression, and asks fits_limit before
 * it takes picture memory. Run-length data then goes to rle8, while the other layouts are copied
 * row by row, with bottom-up rows flipped so that the result starts at the top. u32 and u16 read
 * little-endian fields without a bounds check, so the range has to be proved before they are
 * called.
 */
#include <bit>
#include <cstring>

#include "core/media/decoders.h"

namespace kv::media::detail {
namespace {

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kBitfields = 3;
constexpr uint32_t kAlphaBitfields = 6;

// One channel taken out of a 32-bit pixel by its mask and scaled to 8 bits.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Mask(uint32_t m) : mask(m) {
    // A zero mask keeps max at 0, because countr_zero would give 32 and a shift by that is
    // undefined. The mask 0x7c00 gives shift 10 and max 31.
    if (m) {
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  // A solid run of ones plus one shares no bit with it: 32 & 31 is 0. A mask with a gap, such as
  // 5, leaves 6 & 5 = 4. For a full 32-bit mask max + 1 wraps to 0, which passes as it should.
  bool contiguous() const { return mask == 0 || ((max + 1) & max) == 0; }
  uint8_t get(uint32_t px) const {
    if (!mask) return 0;
    // Held in 64 bits since v * 255 can overflow 32 for a wide mask. Adding max / 2 rounds to
    // nearest: 16 of 31 gives (4080 + 15) / 31 = 132.
    const uint64_t v = (px & mask) >> shift;
    return uint8_t((v * 255 + max / 2) / max);
  }
};

// Run-length coded 8-bit rows, bottom row first; pixels a run skips stay black, and a run
// past the picture's edge is a damaged file.
std::optional<Image> rle8(std::span<const uint8_t> b, uint64_t at, uint64_t w, uint64_t h,
                          const std::vector<uint8_t>& palette) {
  Image img = blank_image(uint32_t(w), uint32_t(h), 3, 8);
  uint64_t x = 0, row = 0;  // row counts from the bottom
  auto put = [&](uint8_t idx) {
    if (x >= w || row >= h) return false;
    std::memcpy(img.px8.data() + size_t(h - 1 - row) * img.stride() + size_t(x) * 3,
                &palette[size_t(idx) * 3], 3);
    ++x;
    return true;
  };
  while (at + 2 <= b.size()) {
    const uint8_t n = b[at], v = b[at + 1];
    at += 2;
    if (n > 0) {
      for (int i = 0; i < n; ++i)
        if (!put(v)) return std::nullopt;
    } else if (v == 0) {
      x = 0;
      ++row;
    } else if (v == 1) {
      return img;
    } else if (v == 2) {
      if (at + 2 > b.size()) return std::nullopt;
      // The jump needs no check of its own: put refuses the next pixel if it lands outside the
      // picture.
      x += b[at];
      row += b[at + 1];
      at += 2;
    } else {
      if (at + v > b.size()) return std::nullopt;
      for (int i = 0; i < v; ++i)
        if (!put(b[at + uint64_t(i)])) return std::nullopt;
      // Literal runs are padded to an even length, so 3 pixels move the position by 4 bytes.
      at += v + (v & 1);
    }
  }
  return std::nullopt;  // no end-of-picture mark: cut off
}

}  // namespace

// Uncompressed BMPs of 24 and 32 bits and 8-bit palette pictures (also run-length coded); every
// offset is checked against the data before it is read.
std::optional<Image> decode_bmp(std::span<const uint8_t> b, uint64_t limit) {
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const uint64_t data_at = u32(b, 10);
  const uint64_t dib = u32(b, 14);
  // Together these tests prove at least 54 bytes, enough for the fixed fields read below.
  if (dib < 40 || 14 + dib > b.size()) return std::nullopt;
  const int32_t sw = static_cast<int32_t>(u32(b, 18));
  const int32_t sh = static_cast<int32_t>(u32(b, 22));
  const uint16_t bpp = u16(b, 28);
  const uint32_t compression = u32(b, 30);
  const uint32_t colours_used = u32(b, 46);
  if (sw <= 0 || sh == 0 || sh == INT32_MIN) return std::nullopt;
  // A negative height marks rows stored from the top down.
  const bool top_down = sh < 0;
  const uint64_t w = uint64_t(sw);
  const uint64_t h = uint64_t(top_down ? -int64_t(sh) : int64_t(sh));

  uint8_t channels = 3;
  Mask red(0x00ff0000), green(0x0000ff00), blue(0x000000ff), alpha(0);
  std::vector<uint8_t> palette;  // three bytes (R, G, B) per entry
  if (bpp == 24 && compression == kRgb) {
  } else if (bpp == 32 && compression == kRgb) {
  } else if (bpp == 32 && (compression == kBitfields || compression == kAlphaBitfields)) {
    // The masks follow a 40-byte header and lie inside the larger ones.
    const uint64_t masks_end = 14 + 40 + (compression == kAlphaBitfields || dib >= 56 ? 16 : 12);
    if (masks_end > b.size()) return std::nullopt;
    red = Mask(u32(b, 54));
    green = Mask(u32(b, 58));
    blue = Mask(u32(b, 62));
    // masks_end is 66 or 70, so the fourth mask is read only when the size check above has counted
    // it.
    if (masks_end >= 14 + 56) alpha = Mask(u32(b, 66));
    if (!red.contiguous() || !green.contiguous() || !blue.contiguous() || !alpha.contiguous())
      return std::nullopt;
    if (alpha.mask) channels = 4;
  } else if (bpp == 8 && (compression == kRgb || (compression == kRle8 && !top_down))) {
    const uint64_t count = colours_used ? colours_used : 256;
    if (count > 256) return std::nullopt;
    const uint64_t at = 14 + dib;
    if (at + count * 4 > b.size()) return std::nullopt;
    // Sized for all 256 indexes, not for count, so an index past the stored entries reads black
    // instead of running off the end.
    palette.resize(256 * 3, 0);
    for (uint64_t i = 0; i < count; ++i) {
      palette[i * 3] = b[at + i * 4 + 2];
      palette[i * 3 + 1] = b[at + i * 4 + 1];
      palette[i * 3 + 2] = b[at + i * 4];
    }
  } else {
    return std::nullopt;
  }

  if (!fits_limit(w, h, channels, limit)) return std::nullopt;
  if (compression == kRle8) return rle8(b, data_at, w, h, palette);
  // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, which gives 151 / 32 * 4 = 16
  // bytes.
  const uint64_t row_bytes = (w * bpp + 31) / 32 * 4;
  // Testing data_at first keeps the subtraction from wrapping.
  if (data_at > b.size() || row_bytes * h > b.size() - data_at) return std::nullopt;

  Image img = blank_image(uint32_t(w), uint32_t(h), channels, 8);
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* in = b.data() + data_at + (top_down ? y : h - 1 - y) * row_bytes;
    uint8_t* out = img.px8.data() + size_t(y) * img.stride();
    for (uint64_t x = 0; x < w; ++x, out += channels) {
      if (bpp == 8) {
        std::memcpy(out, &palette[size_t(in[x]) * 3], 3);
      } else if (bpp == 24) {
        out[0] = in[x * 3 + 2];
        out[1] = in[x * 3 + 1];
        out[2] = in[x * 3];
      } else {
        const uint32_t px = u32(std::span<const uint8_t>(in + x * 4, 4), 0);
        out[0] = red.get(px);
        out[1] = green.get(px);
        out[2] = blue.get(px);
        if (channels == 4) out[3] = alpha.get(px);
      }
    }
  }
  return img;
}

}  // namespace kv::media::detail
