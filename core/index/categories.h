// File categories and the process-wide table of extension ids.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum Category : uint8_t {
  kCatOther = 0,
  kCatVideo = 1,
  kCatImage = 2,
  kCatAudio = 3,
  kCatDocument = 4,
  kCatArchive = 5,
  kCatProgram = 6,
  kCatCode = 7,
  kCatDevCache = 8,
  kCatSystem = 9,
};

// Catalogue key of a category code ("cat.other" for anything outside 1..9).
std::string_view category_key(uint8_t code);

// Category of an extension given without its dot, already lower-case; 0 when unknown.
uint8_t category_of_extension(std::string_view ext);

// True for the names of build and tool cache folders; the caller lower-cases the name.
bool is_build_cache_folder_name(std::string_view lower_name);

// The developer-cache rules that depend on siblings: `lower_name` is the subfolder's
// lower-cased name, `lower_siblings` the lower-cased names of every entry of its folder.
bool is_build_cache_folder(std::string_view lower_name,
                           const std::vector<std::string>& lower_siblings);

// The lower-cased extension of a file name, or none (no dot, only the leading dot of a hidden
// file, nothing after it, more than 15 bytes after it, or a non-ASCII byte after it).
std::optional<std::string> file_extension(std::string_view name);

struct ExtensionEntry {
  uint16_t id = 0;  // 0 when the table was full
  uint8_t category = 0;
};

// Id and category of a lower-cased ASCII extension of 1 to 15 characters; ids are given in
// the order extensions are first met in the process, 1 to 4095, then 0.
ExtensionEntry extension_id(std::string_view ext);

// A copy of the process-wide list of extension texts (index = id, element 0 "").
std::vector<std::string> extension_list_copy();

// Kind word of a file as the scanner records it. A hidden file without an extension whose name
// is a known type (.gitignore) takes that type's category, with no extension id.
uint16_t file_kind(std::string_view name, bool under_dev_cache, bool system_attr);

}  // namespace kv
