/*
 * Lower-cases and trims UTF-8 text with ICU. Pure ASCII is mapped byte by byte; other text goes to
 * UTF-16, is lowered there and converted back, after ill-formed bytes have been replaced. When ICU
 * fails the text comes out unlowered and the caller is not told.
 */
#include "core/index/text_case.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/frame/wtf8.h"

namespace kv {

namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Resizes `out` before reading, so `bytes` must not view `out` itself.
void lower_ascii_into(std::string_view bytes, std::string& out) {
  out.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

void lower_text_into(std::string_view utf8, std::string& out) {
  if (all_ascii(utf8)) {
    lower_ascii_into(utf8, out);
    return;
  }
  // Owns the repaired text that `utf8` views from here on, so it has to outlive every use below.
  std::string valid;
  if (!is_valid_utf8(utf8)) {
    valid = lossy_utf8(utf8);
    utf8 = valid;
  }
  UErrorCode st = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, utf8.data(), static_cast<int32_t>(utf8.size()), &st);
  // The sizing call without a buffer normally ends in an overflow status, and ICU functions do
  // nothing when entered with a failure code.
  st = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(n16) + 1);
  u_strFromUTF8(src.data(), n16 + 1, &n16, utf8.data(), static_cast<int32_t>(utf8.size()), &st);
  if (U_FAILURE(st)) {
    out.assign(utf8);
    return;
  }
  // Lower case can be longer: U+0130 becomes i plus U+0307, two units for one. Past the eight
  // spare units ICU returns the length needed and the mapping runs again.
  std::vector<UChar> low(static_cast<size_t>(n16) + 8);
  st = U_ZERO_ERROR;
  int32_t nl = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), n16, "", &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    low.resize(static_cast<size_t>(nl) + 1);
    st = U_ZERO_ERROR;
    nl = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), n16, "", &st);
  }
  if (U_FAILURE(st)) {
    out.assign(utf8);
    return;
  }
  int32_t n8 = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, low.data(), nl, &st);
  out.resize(static_cast<size_t>(n8));
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, &n8, low.data(), nl, &st);
  if (st == U_STRING_NOT_TERMINATED_WARNING) st = U_ZERO_ERROR;
  if (U_FAILURE(st)) out.assign(utf8);
}

std::string lower_text(std::string_view utf8) {
  std::string out;
  lower_text_into(utf8, out);
  return out;
}

// A malformed sequence decodes to a negative value and counts as text, so trimming stops there.
// All-space input gives an empty view.
std::string_view trim_unicode_space(std::string_view s) {
  auto is_space_at = [&](int32_t i, int32_t& next) {
    UChar32 c;
    next = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), next, static_cast<int32_t>(s.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
  };
  int32_t begin = 0, next = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (begin < n && is_space_at(begin, next)) begin = next;
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace kv
