// WTF-8 <-> UTF-16 for names that need not be valid UTF-16 (Windows), and the lossy
// display form of raw name bytes (any platform).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Appends the WTF-8 form of the units; every sequence is accepted.
void utf16_to_wtf8(std::u16string_view units, std::string& out);
// Appends the UTF-16 units of well-formed WTF-8 (a cut-off last sequence is dropped).
void wtf8_to_utf16(std::string_view bytes, std::u16string& out);

// Display text of raw bytes: UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string_view bytes, std::string& out);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as lower-case hex digits, two per byte, and back (none for anything but an even
// count of hex digits): how a stored name keeps the bytes that are not UTF-8 inside JSON.
std::string hex_of_bytes(std::string_view bytes);
std::optional<std::string> bytes_of_hex(std::string_view hex);

}  // namespace kv
