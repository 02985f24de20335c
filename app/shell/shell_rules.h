// Rules of the window shell that need no window: the window's size on its monitor, which
// navigations the view may make, and the names in the page's call paths.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace kv::shell {

// 85 % of the work area, never below 960 x 600 unless the work area itself is smaller, never
// above 2400 x 1500.
struct WindowSize {
  double width = 0;
  double height = 0;
};

// Work area in logical pixels (physical divided by the scale factor). Not rounded.
inline WindowSize target_window_size(double work_w, double work_h) {
  return {std::min(2400.0, std::max(std::min(work_w, 960.0), 0.85 * work_w)),
          std::min(1500.0, std::max(std::min(work_h, 600.0), 0.85 * work_h))};
}

// Whole pixels, halves to even, as the window line shows them.
inline long long even_round(double v) { return static_cast<long long>(std::nearbyint(v)); }

// "work area 1920x1040 (scale 1.00) -> window 1632x884 logical"
inline std::string window_line(double work_w, double work_h, double scale, WindowSize target) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "work area %lldx%lld (scale %.2f) -> window %lldx%lld logical",
                even_round(work_w), even_round(work_h), scale, even_round(target.width),
                even_round(target.height));
  return buf;
}

// The view shows only the page built into the program; every other address (a link, a
// dropped file, a script's redirect) is refused.
inline bool navigation_allowed(std::string_view uri) {
  constexpr std::string_view origin = "kv://app/";
  return uri.substr(0, origin.size()) == origin;
}

// "scheme://host[:port]" of an http(s) address; empty for anything else.
inline std::string web_origin(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) != scheme) continue;
    auto end = url.find_first_of("/?#", scheme.size());
    auto host = url.substr(scheme.size(), end == std::string_view::npos ? std::string_view::npos
                                                                        : end - scheme.size());
    if (host.empty() || host.find('@') != std::string_view::npos) return {};
    return std::string(url.substr(0, scheme.size())) + std::string(host);
  }
  return {};
}

// Whether the address lies on the given origin ("http://localhost:1420" holds
// "http://localhost:1420/x" but not "http://localhost:14200/").
inline bool on_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

// "%xx" escapes of a path segment decoded; a broken escape leaves the text as it is.
inline std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace kv::shell
