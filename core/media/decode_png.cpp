/*
 * Decodes an in-memory PNG through libpng into an Image of one to four channels at 8 or 16 bits.
 * decode_png asks the library to expand palettes, small grey depths and transparency, then checks
 * the resulting layout against the limit before it takes pixel memory. Reading runs inside
 * guarded, because an error there jumps back to the latest setjmp point.
 */
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "core/media/decoders.h"

namespace kv::media::detail {
namespace {

struct Source {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

// libpng's own error path: a long jump back to the setjmp point, with nothing printed.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void read_fn(png_structp png, png_bytep out, size_t len) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // The callback has no return value for a short read, so a cut-off file is reported through
  // png_error, which does not return.
  if (len > src->bytes.size() - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->bytes.data() + src->pos, len);
  src->pos += len;
}

struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

// Runs libpng calls with the jump point set here, so that an error returns false; the calls
// hold no objects with destructors, which a long jump would skip.
template <class F>
bool guarded(png_structp png, F&& f) {
  // The jump point is valid only while this call is active, so reads that may fail belong inside
  // f.
  if (setjmp(png_jmpbuf(png))) return false;
  f();
  return true;
}

std::optional<Image> decode_png(std::span<const uint8_t> bytes, uint64_t limit) {
  Source src{bytes};
  ReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!g.png) return std::nullopt;
  g.info = png_create_info_struct(g.png);
  if (!g.info) return std::nullopt;
  png_set_read_fn(g.png, &src, read_fn);
  png_set_user_limits(g.png, 0x7fffffff, 0x7fffffff);
  png_uint_32 w = 0, h = 0;
  int channels = 0, bits = 0;
  size_t rowbytes = 0;
  const bool head_ok = guarded(g.png, [&] {
    png_read_info(g.png, g.info);
    w = png_get_image_width(g.png, g.info);
    h = png_get_image_height(g.png, g.info);
    const int depth = png_get_bit_depth(g.png, g.info);
    const int type = png_get_color_type(g.png, g.info);
    // The conversions have to be requested before png_read_update_info, which recomputes the
    // channels, depth and row size read after it. A palette picture with tRNS thus comes out as
    // four 8-bit channels.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(g.png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(g.png);
    if (png_get_valid(g.png, g.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(g.png);
    png_set_interlace_handling(g.png);
    png_read_update_info(g.png, g.info);
    channels = png_get_channels(g.png, g.info);
    bits = png_get_bit_depth(g.png, g.info);
    rowbytes = png_get_rowbytes(g.png, g.info);
  });
  if (!head_ok || channels < 1 || channels > 4 || (bits != 8 && bits != 16)) return std::nullopt;
  const uint64_t bpp = uint64_t(channels) * uint64_t(bits / 8);
  // The row pointers below step by rowbytes through a buffer sized from bpp (bytes per pixel), so
  // the two must agree.
  if (!fits_limit(w, h, bpp, limit) || rowbytes != size_t{w} * bpp) return std::nullopt;

  // Rows are read as bytes (16-bit samples big-endian) and put into the picture's layout after.
  std::vector<uint8_t> raw(size_t{w} * h * bpp);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = raw.data() + size_t{y} * rowbytes;
  png_bytepp row_ptrs = rows.data();
  if (!guarded(g.png, [&] {
        png_read_image(g.png, row_ptrs);
        // Reading on to the end makes a file cut off after its pixels fail as well.
        png_read_end(g.png, nullptr);
      }))
    return std::nullopt;

  Image img;
  img.width = w;
  img.height = h;
  img.channels = static_cast<uint8_t>(channels);
  img.bits = static_cast<uint8_t>(bits);
  if (bits == 16) {
    // Two bytes make one sample: 0x12, 0x34 becomes 0x1234 on any host.
    img.px16.resize(raw.size() / 2);
    for (size_t i = 0; i < img.px16.size(); ++i)
      img.px16[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
  } else {
    img.px8 = std::move(raw);
  }
  return img;
}

}  // namespace kv::media::detail
