// Converting text of a legacy code page that the core cannot decode by itself.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kv::os {

// Big5 text (the code page of traditional Chinese Windows, 950) as UTF-8; none when the bytes
// are not valid Big5 or end inside a character. No bytes give the empty text.
std::optional<std::string> big5_to_utf8(std::string_view bytes);

}  // namespace kv::os
