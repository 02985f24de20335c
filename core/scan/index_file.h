// Saved index files: one per scan root in <data>/index, a small JSON header with the totals
// followed by the whole tree as one LZ4 block.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/json.h"
#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

struct IndexHeader {
  std::string root;
  uint64_t scanned_at = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  uint64_t nodes = 0;
  std::optional<std::pair<uint64_t, int64_t>> usn;  // journal id, next update number
  uint64_t file_bytes = 0;
  std::optional<uint64_t> reclaimable;
  bool honest = false;
  std::optional<std::pair<uint64_t, uint64_t>> prev;  // scannedAt, bytes of the previous index
  bool operator==(const IndexHeader&) const = default;
};

// The header in its fixed key order; the list of saved indexes answers the same object.
json index_header_json(const IndexHeader& h);
// The header as the file holds it: that object as compact JSON.
std::string index_header_text(const IndexHeader& h);
// Strict reading: required keys, exact types, no key twice, nothing but white space after.
std::expected<IndexHeader, std::string> parse_index_header(std::string_view text);

// The key a root's file is named after: exact bytes on Linux (letter case folded only in the
// Windows style), trailing separators removed but never the only one.
std::string index_root_key(std::string_view root, const PathStyle& style = kNativeStyle);
uint64_t fnv1a64(std::string_view bytes);

std::string index_dir(const std::string& data_dir);
std::string index_file_path(const std::string& index_folder, std::string_view root,
                            const PathStyle& style = kNativeStyle);

// The whole file as bytes, and its reading back; the reader checks the tree's consistency
// (ranges, parent order, names, child order) before anyone may use it.
// The encoding is empty when the body is too large for the format's compressed block.
std::string encode_index_file(const Tree& tree, const IndexHeader& header);
std::expected<std::pair<IndexHeader, Tree>, std::string> decode_index_file(std::string_view file);
// Reads the 16-byte prefix and the header; `consumed` is set to the bytes they took.
std::expected<IndexHeader, std::string> decode_index_header(std::string_view prefix_and_header,
                                                            size_t* consumed);

// Writes the root's file (replacing it in one step) and returns its path and size.
std::expected<std::pair<std::string, uint64_t>, std::string> save_index(
    const std::string& index_folder, const Tree& tree, const IndexHeader& header);
// The same in two steps, so that the tree is read under its lock and the disk written without
// it: the encoding (empty when the tree is too large for the format), then the writing.
std::expected<std::pair<std::string, uint64_t>, std::string> write_index_file(
    const std::string& index_folder, std::string_view root, const std::string& encoded);
std::expected<std::pair<IndexHeader, Tree>, std::string> load_saved_index(
    const std::string& index_folder, std::string_view root);
// Replaces the header's reclaimable figure, marks it honest, keeps the body byte for byte.
std::expected<void, std::string> rewrite_index_header(const std::string& index_folder,
                                                      std::string_view root, uint64_t reclaimable);
// Headers of every readable index file of the folder, newest first; the size of each file
// goes into its `fileBytes`.
std::vector<IndexHeader> list_saved_indexes(const std::string& index_folder);

}  // namespace kv
