/*
 * Picks the interface language from the environment: the first non-empty LANGUAGE entry wins, then
 * LC_ALL, LC_MESSAGES and LANG in that order, with the result empty when none is set.
 */
#include "core/os/locale.h"

#include <cstdlib>
#include <string_view>

namespace kv::os {
namespace {
// "zh_TW.UTF-8@euro" -> "zh_TW"; C and POSIX mean English.
std::string strip_locale(std::string_view v) {
  size_t cut = v.find_first_of(".@");
  std::string s(v.substr(0, cut));
  if (s == "C" || s == "POSIX") return "en";
  return s;
}
}  // namespace

std::string ui_language_tag() {
  if (const char* l = std::getenv("LANGUAGE"); l && *l) {
    std::string_view list(l);
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string_view item =
          list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      // ":de:en" skips the empty first item and gives "de"; a list of colons alone falls through
      // to the LC variables.
      if (!item.empty()) return strip_locale(item);
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) return strip_locale(v);
  }
  return "";
}

}  // namespace kv::os
