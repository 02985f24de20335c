// The page's files, kept brotli-compressed in the executable and handed to the web view
// decompressed when it asks for their path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::shell {

struct AssetEntry {
  const char* path;           // request path, e.g. "/index.html" or "/assets/index-xxxx.js"
  const unsigned char* data;  // brotli stream
  size_t size;                // compressed bytes
  size_t raw_size;            // bytes after decompression
};

struct ServedAsset {
  std::vector<uint8_t> bytes;
  std::string mime;
};

// The page built into this program (generated from ui/dist at build time).
std::span<const AssetEntry> page_assets();

// Content type by extension; unknown extensions are served as plain bytes.
std::string mime_for_path(std::string_view path);
// The decompressed file at the request path; nothing when the path is not in the table or
// its stream does not decode to the recorded size.
std::optional<ServedAsset> find_asset(std::span<const AssetEntry> table, std::string_view path);

}  // namespace kv::shell
