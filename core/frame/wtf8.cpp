/*
 * Converts names between UTF-16 and a byte form that can also carry unpaired surrogates, and
 * checks, repairs or hex-encodes raw name bytes. The two converters work by bit arithmetic and
 * append to the caller's string. Strict checking sits in one sequence scanner, shared by the
 * display form and the validity test, so both agree on what is well formed. The hex pair stands
 * apart and keeps any bytes exactly.
 */
#include "core/frame/wtf8.h"

#include <cstdint>

namespace kv {

void utf16_to_wtf8(std::u16string_view in, std::string& out) {
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = in[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 &&
               in[i + 1] <= 0xDFFF) {
      uint32_t v = in[i + 1];
      // Each surrogate gives ten bits. D83D DE00 yields 0x10000 + 0xF400 + 0x200 = 0x1F600,
      // written as F0 9F 98 80.
      uint32_t c = 0x10000 + ((u & 0x3FF) << 10) + (v & 0x3FF);
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      // The pair used two units; without this step the low surrogate would be written again on its
      // own.
      ++i;
    } else {
      // BMP character or an unpaired surrogate: both take the three-byte form.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

// The lead byte alone decides the length, and continuation bytes are masked but not checked, so
// the input has to be well formed already. Three-byte surrogates pass through as single units,
// which restores what utf16_to_wtf8 wrote for them.
void wtf8_to_utf16(std::string_view in, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    uint32_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      i += 1;
    } else if (b < 0xE0) {
      if (i + 1 >= n) break;
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if (b < 0xF0) {
      if (i + 2 >= n) break;
      out.push_back(
          static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
    } else {
      if (i + 3 >= n) break;
      uint32_t c = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                   (p[i + 3] & 0x3F);
      if (c >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10)));
        // No subtraction is needed here, because 0x10000 has its low ten bits clear.
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(c));
      }
      i += 4;
    }
  }
}

namespace {
// Length of the well-formed sequence at p (1..4), or 0 with `bad` = length of the maximal
// ill-formed subpart (at least 1), following the Unicode "maximal subpart" practice.
inline size_t utf8_seq(const unsigned char* p, size_t left, size_t& bad) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // Only the second byte has narrower limits. E0 and F0 raise the lower one to refuse overlong
    // forms; ED lowers the upper one to refuse surrogates, and F4 to stop at U+10FFFF. A lone
    // surrogate in WTF-8 is therefore not valid UTF-8 here.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (k >= left) break;
    unsigned char c = p[k];
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (k == need) return need;
  // The bytes accepted so far form one bad part, and the offending byte is looked at afresh. E2 82
  // 41 stops at k = 2, so the display text gets one U+FFFD followed by "A".
  bad = k;
  return 0;
}
}  // namespace

void append_lossy_utf8(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII run fast path
    size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    if (j > i) {
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    size_t bad = 0;
    size_t len = utf8_seq(p + i, n - i, bad);
    if (len) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // The scanner reports at least 1 here, so the loop moves forward on bad input too.
      i += bad;
    }
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first estimate only: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  append_lossy_utf8(bytes, out);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = utf8_seq(p + i, n - i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string hex_of_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kv
