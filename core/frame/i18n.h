// The translation catalogue: texts for the user in the language in force.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

enum class Language : uint8_t {
  En = 0,
  ZhTw = 1,
  ZhCn = 2,
  Ja = 3,
  Ko = 4,
  Es = 5,
  Qps = 6,
  None = 7
};

// Named arguments in the caller's order; numbers arrive already formatted.
using TrArgs = std::vector<std::pair<std::string, std::string>>;

// The text of the key in the language in force, with each "{name}" replaced by its argument
// cut by echo_text.
std::string translate(std::string_view key, const TrArgs& args = {});
std::string translate_in(Language lang, std::string_view key, const TrArgs& args = {});
std::optional<std::string> lookup_text(Language lang, std::string_view key);
std::string rule_evidence_text(std::string_view rule_id);

Language current_language();
void set_current_language(Language lang);

const char* lang_code(Language lang);  // "" for None
Language parse_lang_code(std::string_view text);
Language lang_from_locale_tag(std::string_view tag);
// The user's display language, asked anew at each call (English when unknown).
Language system_ui_lang();

// Input echoed in a message (a path, a name, a value), cut to a readable length: longer texts
// keep their first and last kEchoEnd characters around "…". Always whole UTF-8 characters;
// bytes that are not UTF-8 are shown as U+FFFD.
inline constexpr size_t kEchoEnd = 120;
std::string echo_text(std::string_view text);

std::string pseudo_localize(std::string_view text);
std::string grouped_integer(uint64_t n);
std::string decimal_text(double x);

// Every key of one language's dictionary (the merged catalogue of this platform), for checks.
std::vector<std::string> catalogue_keys(Language lang);

}  // namespace kv
