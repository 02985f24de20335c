/*
 * Converts the picture and video hash caches to compact JSON text and back. Loading passes a
 * record's bytes to a parser, which settles repeated keys and the top-level shape first, then
 * reads the entries through getters that refuse a value of the wrong type or range. One refused
 * value rejects the whole text, and the loader then returns an empty cache. Saving builds the
 * complete text in one string before handing it to save_record. Entries are arrays without field
 * names, so the order and number of their elements must stay the same in the writer and the
 * parser.
 */
#include "core/media/hash_cache.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/frame/data_dir.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"

namespace kv::media {

namespace {

// A plain (sorted) JSON value: the ordered variant looks keys up one by one, which is
// quadratic in the number of cached files.
using Json = nlohmann::json;

// A member given twice at the top level refuses the file, while a key given twice inside a map
// keeps its later value.
std::optional<Json> parse_strict(std::string_view text) {
  auto doc = read_json<Json>(text, JsonRules{.repeat_at = [](std::string_view path) {
                               return path.empty() ? Repeat::refuse : Repeat::keep_last;
                             }});
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

// Takes a value stored as an unsigned integer and converts nothing: -1, 1.5 and a quoted number
// are refused. On refusal out keeps its old value.
bool get_u64(const Json& j, uint64_t& out) {
  if (!j.is_number_unsigned()) return false;
  out = j.get<uint64_t>();
  return true;
}

// The range check comes before the cast, so 4294967296 is refused instead of wrapping to 0.
bool get_u32(const Json& j, uint32_t& out) {
  uint64_t v = 0;
  if (!get_u64(j, v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// On false, out.h may already be overwritten while out.v is not, so callers have to drop the hash.
bool get_hash(const Json& j, ImageHash& out) {
  return j.is_array() && j.size() == 2 && get_u64(j[0], out.h) && get_u64(j[1], out.v);
}

// The top-level members in their declared order, from the object or the array form.
std::optional<std::vector<const Json*>> members(const Json& root,
                                                const std::vector<const char*>& names,
                                                size_t required) {
  // A null slot means the member is absent. The pointers refer into root, so root must outlive the
  // result.
  std::vector<const Json*> out(names.size(), nullptr);
  if (root.is_object()) {
    // Names outside the list are ignored in an object, while the array form refuses surplus
    // elements.
    for (size_t i = 0; i < names.size(); ++i)
      if (auto it = root.find(names[i]); it != root.end()) out[i] = &*it;
  } else if (root.is_array()) {
    // With the two picture names and one required, arrays of one or two elements pass, and those
    // of none or three are refused.
    if (root.size() < required || root.size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < root.size(); ++i) out[i] = &root[i];
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < required; ++i)
    if (!out[i]) return std::nullopt;
  // An optional member may be absent, but if present it must be an object: a JSON null is refused
  // here.
  for (const Json* m : out)
    if (m && !m->is_object()) return std::nullopt;
  return out;
}

// Quotes and escapes the key, leaving non-ASCII characters as UTF-8. The strict handler throws on
// ill-formed UTF-8, which is why both writers test the key before calling this.
void append_key(std::string& out, const std::string& key) {
  out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
}

void append_pair(std::string& out, const ImageHash& h) {
  out += '[';
  out += std::to_string(h.h);
  out += ',';
  out += std::to_string(h.v);
  out += ']';
}

}  // namespace

// With fold_case set, two spellings of a path that differ only in case share one entry.
std::optional<std::string> cache_key(std::string_view path, const PathStyle& style) {
  if (!is_valid_utf8(path)) return std::nullopt;
  if (style.fold_case) return lower_text(path);
  return std::string(path);
}

// The name changes whenever a picture's hash changes, so entries made by an earlier rule are
// never read as current (v2: pictures with transparent parts hash as laid over a background).
std::string image_cache_path() { return data_dir() + "/image-hash-cache-v2.json"; }
// Its version is separate from the picture cache's, so raising one leaves the other file in use.
std::string video_cache_path() { return data_dir() + "/video-hash-cache-v2.json"; }

std::optional<ImageHashCache> parse_image_cache(std::string_view text) {
  auto root = parse_strict(text);
  if (!root) return std::nullopt;
  // The order of the names fixes the indexes used below: 0 is map, 1 is seg. Since one is
  // required, text without seg still parses.
  auto m = members(*root, {"map", "seg"}, 1);
  if (!m) return std::nullopt;
  ImageHashCache cache;
  for (const auto& [key, v] : (*m)[0]->items()) {
    ImageCacheEntry e;
    // The element count is tested first because indexing a const JSON array past its end is
    // undefined.
    if (!v.is_array() || v.size() != 5 || !get_u64(v[0], e.size) || !get_u32(v[1], e.mtime) ||
        !get_u32(v[2], e.width) || !get_u32(v[3], e.height) || !get_hash(v[4], e.hash))
      return std::nullopt;
    cache.map[key] = e;
  }
  if ((*m)[1]) {
    // A segment key is not checked against map, so a seg entry can stand without its picture
    // entry.
    for (const auto& [key, v] : (*m)[1]->items()) {
      SegmentHashes s;
      if (!v.is_array() || v.size() != 4) return std::nullopt;
      for (size_t i = 0; i < 4; ++i)
        if (!get_hash(v[i], s[i])) return std::nullopt;
      cache.seg[key] = s;
    }
  }
  return cache;
}

std::optional<VideoHashCache> parse_video_cache(std::string_view text) {
  auto root = parse_strict(text);
  if (!root) return std::nullopt;
  auto m = members(*root, {"map"}, 1);
  if (!m) return std::nullopt;
  VideoHashCache cache;
  for (const auto& [key, v] : (*m)[0]->items()) {
    VideoCacheEntry e;
    // The duration may be any JSON number, so both 12 and 12.5 are accepted; the other figures
    // must be unsigned integers.
    if (!v.is_array() || v.size() != 6 || !get_u64(v[0], e.size) || !get_u32(v[1], e.mtime) ||
        !v[2].is_number() || !get_u32(v[3], e.width) || !get_u32(v[4], e.height) ||
        !v[5].is_array())
      return std::nullopt;
    e.duration = v[2].get<double>();
    // An empty frame list is accepted, but a frame with other than eight numbers rejects the whole
    // cache.
    for (const Json& f : v[5]) {
      FrameHash h{};
      if (!f.is_array() || f.size() != h.size()) return std::nullopt;
      for (size_t i = 0; i < h.size(); ++i)
        if (!get_u64(f[i], h[i])) return std::nullopt;
      e.frames.push_back(h);
    }
    cache.map[key] = std::move(e);
  }
  return cache;
}

// A cache that cannot be read starts empty: every file is hashed again and the save replaces it.
ImageHashCache load_image_cache(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state != RecordState::read) return {};
  return parse_image_cache(file.bytes).value_or(ImageHashCache{});
}

VideoHashCache load_video_cache(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state != RecordState::read) return {};
  return parse_video_cache(file.bytes).value_or(VideoHashCache{});
}

std::string image_cache_text(const ImageHashCache& cache) {
  std::string out;
  // An estimate that saves regrowth, not a bound: ten pictures reserve 128 + 960 = 1088 bytes.
  // Segment hashes are not counted, and the string still grows when needed.
  out.reserve(128 + cache.map.size() * 96);
  out += "{\"map\":{";
  bool first = true;
  // The map is unordered, so equal caches may give texts with their entries in different order.
  for (const auto& [key, e] : cache.map) {
    if (!is_valid_utf8(key)) continue;
    // first changes after the key test, so a skipped entry leaves no stray comma.
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    // A 1000-byte file with mtime 50, 640 x 480 pixels and hash halves 7 and 9 becomes
    // [1000,50,640,480,[7,9]].
    out += ":[" + std::to_string(e.size) + ',' + std::to_string(e.mtime) + ',' +
           std::to_string(e.width) + ',' + std::to_string(e.height) + ',';
    append_pair(out, e.hash);
    out += ']';
  }
  out += "},\"seg\":{";
  first = true;
  for (const auto& [key, s] : cache.seg) {
    if (!is_valid_utf8(key)) continue;
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    out += ":[";
    for (size_t i = 0; i < s.size(); ++i) {
      if (i) out += ',';
      append_pair(out, s[i]);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

std::string video_cache_text(const VideoHashCache& cache) {
  std::string out;
  out.reserve(128 + cache.map.size() * 512);
  out += "{\"map\":{";
  bool first = true;
  for (const auto& [key, e] : cache.map) {
    // JSON has no form for a duration that is not finite.
    if (!is_valid_utf8(key) || !std::isfinite(e.duration)) continue;
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    out += ":[" + std::to_string(e.size) + ',' + std::to_string(e.mtime) + ',';
    out += Json(e.duration).dump();  // shortest text that reads back to the same double
    out += ',' + std::to_string(e.width) + ',' + std::to_string(e.height) + ",[";
    for (size_t f = 0; f < e.frames.size(); ++f) {
      if (f) out += ',';
      out += '[';
      for (size_t i = 0; i < e.frames[f].size(); ++i) {
        if (i) out += ',';
        out += std::to_string(e.frames[f][i]);
      }
      out += ']';
    }
    // The first bracket closes the frame list, the second the entry.
    out += "]]";
  }
  out += "}}";
  return out;
}

std::expected<void, os::OsError> save_image_cache(const ImageHashCache& cache,
                                                  const std::string& path) {
  return save_record(path, image_cache_text(cache));
}

std::expected<void, os::OsError> save_video_cache(const VideoHashCache& cache,
                                                  const std::string& path) {
  return save_record(path, video_cache_text(cache));
}

}  // namespace kv::media
