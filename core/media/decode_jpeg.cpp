#include <csetjmp>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include "core/media/decoders.h"

namespace kv::media::detail {
namespace {

// libjpeg's default error handler ends the process; this one jumps back to the decoder.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}
void on_message(j_common_ptr) {}
// The library pads a file that ends early with grey and only warns; a cut-off file must fail.
void on_emit(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

struct DecompressGuard {
  jpeg_decompress_struct* cinfo;
  ~DecompressGuard() { jpeg_destroy_decompress(cinfo); }
};

template <class F>
bool guarded(ErrorMgr& err, F&& f) {
  if (setjmp(err.jump)) return false;
  f();
  return true;
}

}  // namespace

std::optional<Image> decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit) {
  if (bytes.empty()) return std::nullopt;
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  err.pub.emit_message = on_emit;
  if (!guarded(err, [&] { jpeg_create_decompress(&cinfo); })) return std::nullopt;
  DecompressGuard guard{&cinfo};

  bool supported = false;
  const bool head_ok = guarded(err, [&] {
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Four-channel JPEGs (CMYK, YCCK) are left out: their colours need the embedded profile.
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
      cinfo.out_color_space = JCS_GRAYSCALE;
      supported = true;
    } else if (cinfo.num_components == 3) {
      cinfo.out_color_space = JCS_RGB;
      supported = true;
    }
  });
  if (!head_ok || !supported) return std::nullopt;
  const uint8_t channels = cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  // Checked from the header, before the library or we take any pixel memory.
  if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
      !fits_limit(cinfo.image_width, cinfo.image_height, channels, limit))
    return std::nullopt;

  Image img = blank_image(cinfo.image_width, cinfo.image_height, channels, 8);
  uint8_t* base = img.px8.data();
  const size_t stride = img.stride();
  const bool body_ok = guarded(err, [&] {
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != img.width || cinfo.output_height != img.height ||
        cinfo.output_components != channels) {
      on_error(reinterpret_cast<j_common_ptr>(&cinfo));
    }
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = base + size_t{cinfo.output_scanline} * stride;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  });
  if (!body_ok) return std::nullopt;
  return img;
}

}  // namespace kv::media::detail
