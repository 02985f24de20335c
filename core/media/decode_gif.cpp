/*
 * Decodes the first image of an in-memory GIF through giflib and lays it on a canvas of three or
 * four 8-bit channels. decode_gif walks the records, noting the transparent index from graphics
 * control extensions, until it meets an image descriptor. It then checks the sizes against the
 * limit and reads the lines in stored order, put_row placing each at its offset on the canvas.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "core/media/decoders.h"

namespace kv::media::detail {
namespace {

struct Source {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* out, int len) {
  auto* src = static_cast<Source*>(gif->UserData);
  // A short count tells the library that the data has ended. pos never passes the size, so the
  // subtraction cannot wrap.
  const size_t n = std::min(size_t(len < 0 ? 0 : len), src->bytes.size() - src->pos);
  if (n > 0) std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

struct GifGuard {
  GifFileType* gif;
  ~GifGuard() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

}  // namespace

// Only the first image is read: an animation is compared by its first frame, and the frames
// after it are never decoded.
std::optional<Image> decode_gif(std::span<const uint8_t> bytes, uint64_t limit) {
  // Declared before the guard, so it outlives the handle that points to it.
  Source src{bytes};
  int err = 0;
  GifGuard g{DGifOpen(&src, read_fn, &err)};
  if (!g.gif) return std::nullopt;
  GifFileType* gif = g.gif;
  // No pixel index is negative, so -1 means that nothing is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return std::nullopt;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be consumed before the next record can be read.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return std::nullopt;
    if (DGifGetImageDesc(gif) != GIF_OK) return std::nullopt;
    break;
  }

  const GifImageDesc& d = gif->Image;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0 || d.Width <= 0 || d.Height <= 0 || d.Left < 0 ||
      d.Top < 0)
    return std::nullopt;
  // The canvas is the logical screen; a file that declares none gets the frame's own extent.
  uint64_t cw = gif->SWidth > 0 ? uint64_t(gif->SWidth) : uint64_t(d.Left) + uint64_t(d.Width);
  uint64_t ch = gif->SHeight > 0 ? uint64_t(gif->SHeight) : uint64_t(d.Top) + uint64_t(d.Height);
  // Three channels are enough only when the frame fills the canvas and no index is transparent;
  // otherwise some pixels may stay unpainted and need alpha.
  const bool covers =
      d.Left == 0 && d.Top == 0 && uint64_t(d.Width) >= cw && uint64_t(d.Height) >= ch;
  const uint8_t channels = covers && transparent < 0 ? 3 : 4;
  // The line buffer follows the frame's width, which can exceed the canvas, so it is checked
  // separately.
  if (!fits_limit(cw, ch, channels, limit) || !fits_limit(uint64_t(d.Width), 1, 1, limit))
    return std::nullopt;

  Image img = blank_image(uint32_t(cw), uint32_t(ch), channels, 8);
  std::vector<GifPixelType> line(size_t(d.Width));
  auto put_row = [&](uint64_t row) {
    const uint64_t y = uint64_t(d.Top) + row;
    if (y >= ch) return;
    uint8_t* out = img.px8.data() + size_t(y) * img.stride();
    for (int i = 0; i < d.Width; ++i) {
      const uint64_t x = uint64_t(d.Left) + uint64_t(i);
      if (x >= cw) break;
      const int idx = line[size_t(i)];
      uint8_t* p = out + size_t(x) * channels;
      if (idx == transparent) continue;  // stays transparent black
      // An index beyond the colour map keeps the blank canvas's colour but still becomes opaque.
      if (idx < map->ColorCount) {
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
      }
      if (channels == 4) p[3] = 255;
    }
  };
  if (d.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    // Interlaced lines arrive in four passes. For a height of 10 the rows are 0, 8, then 4, then
    // 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return std::nullopt;
        put_row(uint64_t(row));
      }
    }
  } else {
    for (int row = 0; row < d.Height; ++row) {
      if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return std::nullopt;
      put_row(uint64_t(row));
    }
  }
  return img;
}

}  // namespace kv::media::detail
