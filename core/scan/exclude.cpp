#include "core/scan/exclude.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <filesystem>

#include "core/frame/atomic_file.h"
#include "core/frame/wtf8.h"
#include "core/os/fs.h"
#include "core/scan/strict_json.h"

namespace kv {
namespace {

std::u16string to_u16(std::string_view s) {
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
  return out;
}

std::string from_u16(std::u16string_view s) {
  std::string out(s.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The glob form of a path key: always case-folded, whatever the style, since patterns are
// matched without regard to letter case on every platform.
std::u32string glob_key(std::string_view key) { return to_u32(unicode_lower(key)); }

}  // namespace

PathStyle native_path_style() { return PathStyle{'/', false, false, 1}; }
PathStyle windows_path_style() { return PathStyle{'\\', true, true, 3}; }

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::u16string src = to_u16(text);
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                             reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return lossy_utf8(text);
  dst.resize(static_cast<size_t>(len));
  return from_u16(dst);
}

std::string unicode_trim(std::string_view text) {
  std::u32string cs = to_u32(text);
  size_t b = 0, e = cs.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(cs[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(cs[e - 1]))) --e;
  if (b == 0 && e == cs.size() && is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (size_t i = b; i < e; ++i) {
    char buf[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, static_cast<UChar32>(cs[i]));
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string normalize_path_key(std::string_view path, const PathStyle& style) {
  std::string key = unicode_trim(path);
  if (style.slash_is_sep)
    for (char& c : key)
      if (c == '/') c = style.sep;
  if (style.fold_case) key = unicode_lower(key);
  while (key.size() > style.keep_trailing_below && key.back() == style.sep) key.pop_back();
  return key;
}

bool path_glob_matches(std::u32string_view p, std::u32string_view t) {
  size_t i = 0, j = 0;
  size_t star = std::u32string_view::npos, retry = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == U'?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == U'*') {
      star = i;
      retry = j;
      ++i;
    } else if (star != std::u32string_view::npos) {
      i = star + 1;
      j = ++retry;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  return i == p.size();
}

ExclusionFilter compile_exclude_filter(const ExcludeRules& rules, const PathStyle& style) {
  ExclusionFilter f;
  f.style = style;
  for (const auto& n : rules.names) {
    std::string k = unicode_lower(unicode_trim(n));
    if (!k.empty()) f.names.insert(std::move(k));
  }
  for (const auto& p : rules.paths) {
    std::string k = normalize_path_key(p, style);
    if (!k.empty()) f.paths.insert(std::move(k));
  }
  for (const auto& g : rules.globs) {
    std::string k = normalize_path_key(g, style);
    if (!k.empty()) f.globs.push_back(glob_key(k));
  }
  return f;
}

bool is_excluded_folder(const ExclusionFilter& f, std::string_view name, std::string_view path) {
  if (!f.names.empty() && f.names.count(unicode_lower(name))) return true;
  if (f.paths.empty() && f.globs.empty()) return false;
  std::string key = normalize_path_key(path, f.style);
  if (f.paths.count(key)) return true;
  if (f.globs.empty()) return false;
  std::u32string text = glob_key(key);
  for (const auto& g : f.globs)
    if (path_glob_matches(g, text)) return true;
  return false;
}

bool unexclude_path(ExcludeRules& rules, std::string_view name, std::string_view path, const PathStyle& style) {
  const std::string name_key = unicode_lower(name);
  const std::string path_key = normalize_path_key(path, style);
  const std::u32string path_text = glob_key(path_key);
  bool removed = false;
  auto drop = [&](std::vector<std::string>& list, auto hits) {
    std::vector<std::string> kept;
    for (auto& e : list) {
      if (hits(e))
        removed = true;
      else
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
  };
  drop(rules.names, [&](const std::string& e) { return unicode_lower(unicode_trim(e)) == name_key; });
  drop(rules.paths, [&](const std::string& e) { return normalize_path_key(e, style) == path_key; });
  drop(rules.globs, [&](const std::string& e) {
    return path_glob_matches(glob_key(normalize_path_key(e, style)), path_text);
  });
  return removed;
}

std::string exclude_rules_path(const std::string& data_dir) { return data_dir + "/exclude.json"; }

json exclude_rules_json(const ExcludeRules& rules) {
  json j = json::object();
  auto list = [](const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) a.push_back(lossy_utf8(s));
    return a;
  };
  j["names"] = list(rules.names);
  j["paths"] = list(rules.paths);
  j["globs"] = list(rules.globs);
  return j;
}

std::string exclude_rules_text(const ExcludeRules& rules) {
  return exclude_rules_json(rules).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::expected<ExcludeRules, std::string> parse_exclude_rules(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("the rules must be an object"));
  ExcludeRules r;
  auto read = [&](const char* key, std::vector<std::string>& out) -> bool {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (!read("names", r.names)) return std::unexpected(std::string("\"names\" must be a list of texts"));
  if (!read("paths", r.paths)) return std::unexpected(std::string("\"paths\" must be a list of texts"));
  if (!read("globs", r.globs)) return std::unexpected(std::string("\"globs\" must be a list of texts"));
  return r;
}

std::expected<ExcludeRules, std::string> parse_exclude_rules_text(std::string_view text) {
  auto v = parse_json_unique_keys(text);
  if (!v) return std::unexpected(v.error());
  return parse_exclude_rules(*v);
}

ExcludeRules load_exclude_rules(const std::string& data_dir) {
  auto f = os::open_read(exclude_rules_path(data_dir));
  if (!f) return {};
  std::string text(f->size(), '\0');
  auto got = f->read_at(0, text.data(), text.size());
  if (!got) return {};
  text.resize(*got);
  auto r = parse_exclude_rules_text(text);
  return r ? *r : ExcludeRules{};
}

std::expected<void, std::string> save_exclude_rules(const std::string& data_dir, const ExcludeRules& rules) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(os::os_error(ec.value()).text);
  auto w = atomic_write(exclude_rules_path(data_dir), exclude_rules_text(rules));
  if (!w) return std::unexpected(w.error().text);
  return {};
}

const std::vector<ExcludePreset>& exclude_presets() {
  static const auto* presets = new std::vector<ExcludePreset>{
      {"excl.c.nodeModules", "node_modules"},
      {"excl.c.git", ".git"},
      {"excl.c.recycle", "$recycle.bin"},
      {"excl.c.vm", "virtual machines"},
      {"excl.c.vbox", "virtualbox vms"},
      {"excl.c.svi", "system volume information"},
  };
  return *presets;
}

}  // namespace kv
