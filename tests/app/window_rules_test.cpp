// The window shell's rules that need no window: its size on the monitor, where the view may
// navigate, and the names in the page's call paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/shell_rules.h"

namespace {

using kv::shell::target_window_size;
using kv::shell::window_line;

TEST(WindowSize, FollowsTheWorkAreaWithinItsBounds) {
  // The first two sizes are physical pixels and the wanted ones logical. The line is compared
  // letter by letter, rounding included.
  struct Case {
    double phys_w, phys_h, scale;
    double want_w, want_h;
    const char* line;
  };
  // The wanted size is 85% of the work area: 1920 x 0.85 = 1632 and 1040 x 0.85 = 884. The result
  // is capped at 2400 by 1500, and a width below 960 is raised, as 1024 x 0.85 = 870.4 shows. The
  // work area itself has the last word, so 800x560 is filled completely.
  const Case cases[] = {
      {1920, 1040, 1.0, 1632, 884, "work area 1920x1040 (scale 1.00) -> window 1632x884 logical"},
      {3840, 2100, 1.5, 2176, 1190, "work area 2560x1400 (scale 1.50) -> window 2176x1190 logical"},
      {5120, 2840, 1.0, 2400, 1500, "work area 5120x2840 (scale 1.00) -> window 2400x1500 logical"},
      // The height is not rounded before it reaches the window; only the line rounds it.
      {1024, 728, 1.0, 960, 618.8, "work area 1024x728 (scale 1.00) -> window 960x619 logical"},
      {800, 560, 1.0, 800, 560, "work area 800x560 (scale 1.00) -> window 800x560 logical"},
      // Halves go to the even neighbour in the line: 960.5 -> 960, 943.5 -> 944.
      {1130, 1110, 1.0, 960.5, 943.5, "work area 1130x1110 (scale 1.00) -> window 960x944 logical"},
  };
  for (const auto& c : cases) {
    // The scale is divided out before the rule applies: 3840 / 1.5 = 2560.
    double w = c.phys_w / c.scale, h = c.phys_h / c.scale;
    auto t = target_window_size(w, h);
    // Multiplying by a fraction is not exact in binary, so the sizes are compared with a tiny
    // tolerance.
    EXPECT_NEAR(t.width, c.want_w, 1e-9) << c.line;
    EXPECT_NEAR(t.height, c.want_h, 1e-9) << c.line;
    EXPECT_EQ(window_line(w, h, c.scale, t), c.line);
  }
}

TEST(WindowRules, TheViewNavigatesOnlyWithinThePage) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (auto c : std::vector<Case>{{"kv://app/index.html", true},
                                  {"kv://app/assets/index-1.js", true},
                                  {"kv://app/index.html#/explorer", true},
                                  {"kv://app", false},
                                  {"kv://application/index.html", false},
                                  {"kv://app.example/index.html", false},
                                  {"KV://app/index.html", false},
                                  {"http://localhost:1420/", false},
                                  {"file:///etc/passwd", false},
                                  {"about:blank", false},
                                  {"", false}})
    EXPECT_EQ(kv::shell::navigation_allowed(c.uri), c.allowed) << c.uri;
  struct Origin {
    const char* url;
    const char* origin;
  };
  // The origin is scheme, host and port, without path or query. Other schemes and an address with
  // a user name give an empty string.
  for (auto c : std::vector<Origin>{{"http://localhost:1420/", "http://localhost:1420"},
                                    {"http://localhost:1420", "http://localhost:1420"},
                                    {"https://127.0.0.1:8443/x?y", "https://127.0.0.1:8443"},
                                    {"http://user@evil.example/", ""},
                                    {"kv://app/index.html", ""},
                                    {"file:///x", ""},
                                    {"", ""}})
    EXPECT_EQ(kv::shell::web_origin(c.url), c.origin) << c.url;
  EXPECT_TRUE(kv::shell::on_origin("http://localhost:1420/src/main.ts", "http://localhost:1420"));
  EXPECT_TRUE(kv::shell::on_origin("http://localhost:1420", "http://localhost:1420"));
  // Past the origin the address must end or go on with a slash; a plain prefix match would accept
  // port 14200 and the longer host name below.
  EXPECT_FALSE(kv::shell::on_origin("http://localhost:14200/", "http://localhost:1420"));
  EXPECT_FALSE(
      kv::shell::on_origin("http://localhost:1420.evil.example/", "http://localhost:1420"));
  // An empty origin, as web_origin returns for an address it refuses, matches nothing.
  EXPECT_FALSE(kv::shell::on_origin("http://localhost:1420/", ""));
  // An escape cut short stays as it is instead of being dropped or read past the end.
  EXPECT_EQ(kv::shell::percent_decode("scan%5Fprogress%2"), "scan_progress%2");
  // "%zz" is not hexadecimal and stays, and decoding goes on after it: "%41" becomes "A".
  EXPECT_EQ(kv::shell::percent_decode("a%zzb%41"), "a%zzbA");
}

}  // namespace
