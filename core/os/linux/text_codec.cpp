#include "core/os/text_codec.h"

#include <iconv.h>

#include <cerrno>

namespace kv::os {

std::optional<std::string> big5_to_utf8(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  iconv_t cd = ::iconv_open("UTF-8", "CP950");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  // Invalid (EILSEQ) or cut-off (EINVAL) input is not Big5: the caller tries another reading.
  const size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace kv::os
