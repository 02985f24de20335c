/*
 * Turns message keys into text for the user. The seven dictionaries are parsed from catalogue JSON
 * on first use and not changed afterwards, so lookups take no lock. translate reads the language
 * once, translate_in finds the text, falling back to English, and fills in the arguments, and
 * pseudo_localize then wraps the result for Qps. The language is one atomic number shared by the
 * threads; the number formatters read it too.
 */
#include "core/frame/i18n.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/frame/catalogue_data.h"
#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/locale.h"

namespace kv {
namespace {

// Read from command threads while set_lang writes it on the window's thread.
std::atomic<uint8_t> g_lang{0};

struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Dict = std::unordered_map<std::string, std::string, StrHash, std::equal_to<>>;

// Indexed by the value of Language, so the order must follow the enum. None is 7, one past the
// end, which is why the lookups test for an index below 7.
const char* const kCodes[] = {"en", "zh-tw", "zh-cn", "ja", "ko", "es", "qps"};

// Copies the string members of one JSON object over the dictionary and skips members of other
// types. A key already there is overwritten, so the overlay, merged second, wins over the
// catalogue.
void merge_into(Dict& d, const char* code, const char* name, std::string_view text) {
  if (text.empty()) return;
  auto doc = read_json(text, JsonRules{.repeat = Repeat::keep_last});
  if (!doc) {
    // A catalogue that does not parse is a build fault; no text could be shown without it.
    log_line("i18n", std::string(name) + ".json: " + doc.error().text());
    std::abort();
  }
  (void)code;
  const json& j = doc->value;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) d[it.key()] = it.value().get<std::string>();
  }
}

const std::vector<Dict>& dicts() {
  static std::once_flag once;
  static std::vector<Dict>* d = nullptr;  // kept for the life of the process
  // Threads may race to the first lookup: one builds, the others wait. d is set only after all
  // seven are filled.
  std::call_once(once, [] {
    auto* v = new std::vector<Dict>(7);
    for (int i = 0; i < 7; ++i) {
      // The pseudo-locale is made from the English object.
      const char* code = i == 6 ? "en" : kCodes[i];
      merge_into((*v)[i], code, code, catalogue_json(code));
      merge_into((*v)[i], code, code, catalogue_overlay_json(code));
    }
    d = v;
  });
  return *d;
}

bool has_singular(Language l) {
  return !(l == Language::ZhTw || l == Language::ZhCn || l == Language::Ja || l == Language::Ko);
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// None has no dictionary and goes straight to English. A key absent there too gives nullopt, which
// tells it from an empty text.
std::optional<std::string> lookup_text(Language lang, std::string_view key) {
  const auto& d = dicts();
  auto idx = static_cast<size_t>(lang);
  if (idx < 7) {
    if (auto it = d[idx].find(key); it != d[idx].end()) return it->second;
  }
  if (auto it = d[0].find(key); it != d[0].end()) return it->second;
  return std::nullopt;
}

std::string translate_in(Language lang, std::string_view key, const TrArgs& args) {
  std::optional<std::string> text;
  if (has_singular(lang)) {
    // The first argument named count decides, compared as text: with "1" the key "k" is tried as
    // "k_one" first, while "01" keeps "k". When no "k_one" is found, the plain key is used below.
    for (const auto& [name, value] : args) {
      if (name == "count") {
        if (value == "1") text = lookup_text(lang, std::string(key) + "_one");
        break;
      }
    }
  }
  if (!text) text = lookup_text(lang, key);
  if (!text) return std::string(key);

  const std::string& t = *text;
  std::string out;
  out.reserve(t.size() + 16);
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find('{', i);
    if (open == std::string::npos) {
      out.append(t, i, std::string::npos);
      break;
    }
    out.append(t, i, open - i);
    size_t close = t.find('}', open + 1);
    if (close == std::string::npos || args.empty()) {
      out.push_back('{');
      i = open + 1;
      continue;
    }
    std::string_view name(t.data() + open + 1, close - open - 1);
    const std::string* value = nullptr;
    for (const auto& a : args) {
      if (a.first == name) {
        value = &a.second;
        break;
      }
    }
    if (value) {
      // The scan goes on in the template, not in the output, so braces inside a value, such as a
      // path holding "{e}", are not expanded.
      out += echo_text(*value);
      i = close + 1;
    } else {
      // An unknown name gives up only its opening brace and the scan resumes right behind it:
      // "{a{n}" with n = 5 becomes "{a5".
      out.push_back('{');
      i = open + 1;
    }
  }
  return out;
}

std::string translate(std::string_view key, const TrArgs& args) {
  Language l = current_language();
  std::string t = translate_in(l, key, args);
  // Must follow the filling in of arguments, because it would accent the placeholder names.
  // translate_in on its own returns unaccented text for Qps.
  if (l == Language::Qps) return pseudo_localize(t);
  return t;
}

std::string rule_evidence_text(std::string_view id) {
  std::string key = "rule." + std::string(id) + ".evidence";
  // translate would return the key itself for a rule without this text, so that case is caught
  // here and gives an empty string.
  if (!lookup_text(current_language(), key)) return {};
  return translate(key);
}

Language current_language() {
  return static_cast<Language>(g_lang.load(std::memory_order_relaxed));
}

void set_current_language(Language lang) {
  // None leaves the language as it was. Relaxed order is enough because no other data is published
  // with the number.
  if (static_cast<uint8_t>(lang) < 7)
    g_lang.store(static_cast<uint8_t>(lang), std::memory_order_relaxed);
}

const char* lang_code(Language lang) {
  auto i = static_cast<size_t>(lang);
  return i < 7 ? kCodes[i] : "";
}

Language parse_lang_code(std::string_view text) {
  std::string s = ascii_lower(trim(text));
  for (int i = 0; i < 7; ++i)
    if (s == kCodes[i]) return static_cast<Language>(i);
  return Language::None;
}

// Gives a real language for whatever tag comes in, never None or Qps; an unknown or empty tag
// becomes English.
Language lang_from_locale_tag(std::string_view tag) {
  std::string s = ascii_lower(trim(tag));
  for (char& c : s)
    if (c == '_') c = '-';
  std::string_view v(s);
  std::string_view first = v.substr(0, v.find('-'));
  if (first.size() != 2) return Language::En;
  // "zh_Hant_HK" has become "zh-hant-hk" and is ZhTw at its second part; "zh-SG" matches none of
  // the four and ends as ZhCn.
  if (first == "zh") {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t dash = v.find('-', pos);
      std::string_view sub =
          v.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
      if (sub == "hant" || sub == "tw" || sub == "hk" || sub == "mo") return Language::ZhTw;
      if (dash == std::string_view::npos) break;
      pos = dash + 1;
    }
    return Language::ZhCn;
  }
  if (first == "ja") return Language::Ja;
  if (first == "ko") return Language::Ko;
  if (first == "es") return Language::Es;
  return Language::En;
}

Language system_ui_lang() { return lang_from_locale_tag(os::ui_language_tag()); }

std::string echo_text(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  size_t chars = 0;
  for (char c : valid) chars += is_lead(c);
  // With kEchoEnd at 120, 241 characters pass whole, since a cut would only swap one character for
  // the ellipsis; 242 come out as 241.
  if (chars <= 2 * kEchoEnd + 1) return valid;
  // Byte offsets where the first kEchoEnd characters end and the last kEchoEnd begin.
  size_t head = 0, seen = 0;
  while (head < valid.size() && !(is_lead(valid[head]) && seen++ == kEchoEnd)) ++head;
  size_t tail = valid.size();
  for (size_t n = 0; n < kEchoEnd;) {
    --tail;
    if (is_lead(valid[tail])) ++n;
  }
  return valid.substr(0, head) + "\xE2\x80\xA6" + valid.substr(tail);
}

std::string pseudo_localize(std::string_view text) {
  std::string out = "\xE2\x9F\xA6";  // U+27E6
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++chars;
    switch (c) {
      case 'A':
        out += "\xC3\x85";
        break;
      case 'E':
        out += "\xC3\x89";
        break;
      case 'O':
        out += "\xC3\x96";
        break;
      case 'a':
        out += "\xC3\xA1";
        break;
      case 'c':
        out += "\xC3\xA7";
        break;
      case 'e':
        out += "\xC3\xA9";
        break;
      case 'i':
        out += "\xC3\xAD";
        break;
      case 'n':
        out += "\xC3\xB1";
        break;
      case 'o':
        out += "\xC3\xB3";
        break;
      case 'u':
        out += "\xC3\xBA";
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
  // Two fifths of the characters, rounded up: 20 characters give 44 / 5 = 8, written below as "
  // ~~~~~ ~~~". The spaces between groups come on top.
  size_t p = (2 * chars + 4) / 5;
  while (p > 0) {
    size_t k = p < 5 ? p : 5;
    out.push_back(' ');
    out.append(k, '~');
    p -= k;
  }
  out += "\xE2\x9F\xA7";  // U+27E7
  return out;
}

std::string grouped_integer(uint64_t n) {
  std::string digits = std::to_string(n);
  bool es = current_language() == Language::Es;
  // Spanish leaves four digits ungrouped: 1234 stays 1234 and 12345 becomes 12.345, while the
  // other languages write 1,234.
  size_t min_len = es ? 5 : 4;
  if (digits.size() < min_len) return digits;
  char sep = es ? '.' : ',';
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(sep);
    out.push_back(digits[i]);
  }
  return out;
}

std::string decimal_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  std::string s = buf;
  if (current_language() == Language::Es)
    for (char& c : s)
      if (c == '.') c = ',';
  return s;
}

// The keys come in hash-table order, which is unspecified, so sort before comparing lists. None
// gives an empty list, Qps the English keys.
std::vector<std::string> catalogue_keys(Language lang) {
  std::vector<std::string> keys;
  auto i = static_cast<size_t>(lang);
  if (i >= 7) return keys;
  const auto& d = dicts()[i];
  keys.reserve(d.size());
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;
}

}  // namespace kv
