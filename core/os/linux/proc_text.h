// The text conventions of the kernel's tables under /proc, for the readers that parse them.
#pragma once
#include <string>
#include <string_view>

namespace kv::os {

// The kernel writes blanks, newlines and backslashes inside names (mount points, swap files)
// as a backslash and three octal digits; anything else stands as written.
inline std::string decode_octal_escapes(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace kv::os
