/*
 * Parses release versions and orders them. parse_version trims and cuts the text, then hands the
 * three numbers to number and the pre-release identifiers to valid_prerelease, and gives a Version
 * only when all of them hold. compare_versions relies on those checks, and is_newer_version joins
 * the two steps for plain text.
 */
#include "core/update/version.h"

#include <charconv>

namespace kv::update {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  // "0" passes but "01" does not. Digits beyond 64 bits make from_chars report an error and count
  // as no number.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// the callers can refuse stray dots.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool valid_prerelease(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    if (all_digits(id) && !number(id)) return false;
  }
  return true;
}

std::optional<Version> parse_version(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.starts_with('v')) t.remove_prefix(1);
  // Build metadata goes before the dash is looked for, as it may contain one: 1.2.3+a-b has no
  // pre-release.
  if (auto plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  std::string_view core = t;
  std::optional<std::string_view> pre;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    core = t.substr(0, dash);
    pre = t.substr(dash + 1);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (pre) {
    v.pre = split(*pre, '.');
    if (!valid_prerelease(v.pre)) return std::nullopt;
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its own pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Both dereferences need identifiers that passed valid_prerelease; number gives nothing for
      // a text such as "01".
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-a.
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list is the later one: alpha comes before
  // alpha.1.
  return a.pre.size() <=> b.pre.size();
}

bool is_newer_version(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  return x && y && compare_versions(*x, *y) == std::strong_ordering::greater;
}

}  // namespace kv::update
