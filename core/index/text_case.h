// Unicode letter case for matching and sorting names (full default mapping, root locale).
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Lower-cases well-formed UTF-8 by the default full mapping with the final-sigma rule;
// ill-formed input is first decoded with U+FFFD. Pure ASCII takes a fast path.
std::string lower_text(std::string_view utf8);
void lower_text_into(std::string_view utf8, std::string& out);
// Lower-cases only the letters A to Z.
void lower_ascii_into(std::string_view bytes, std::string& out);
// Trims characters with the White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view utf8);

}  // namespace kv
