/*
 * Finds a page file by request path in a table of brotli streams, unpacks it into a new buffer and
 * adds the content type its extension gives. Nothing is cached, so each request decompresses
 * again.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

namespace kv::shell {

std::string mime_for_path(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.b/file" has its dot at 2 and its slash at
  // 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain; charset=utf-8"},
  };
  // The match is exact and case-sensitive: "PNG" falls through to plain bytes.
  for (const auto& k : kinds)
    if (k.ext == ext) return std::string(k.mime);
  return "application/octet-stream";
}

std::optional<ServedAsset> find_asset(std::span<const AssetEntry> table, std::string_view path) {
  for (const auto& e : table) {
    // Paths must match in full, so "/" does not find "/index.html".
    if (path != e.path) continue;
    ServedAsset out;
    out.bytes.resize(e.raw_size);
    // Goes in as the buffer's capacity and comes back as the bytes written. A stream that is too
    // long fails to decode, while a short one succeeds and is caught by the size comparison.
    size_t got = e.raw_size;
    if (BrotliDecoderDecompress(e.size, e.data, &got, out.bytes.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        got != e.raw_size)
      return std::nullopt;
    out.mime = mime_for_path(path);
    return out;
  }
  return std::nullopt;
}

}  // namespace kv::shell
