/*
 * Runs a table of argument lists through parse_launch_options and compares the whole expected
 * result for each row, so an option that sets a field it should not is caught too. The rows pin
 * which of two repeats counts, which values are refused, and that an unknown argument changes
 * nothing.
 */
#include <gtest/gtest.h>

#include "core/frame/launch_options.h"

namespace kv {
namespace {

// The first occurrence of an option decides even if its value is refused: blue then dark leaves no
// theme. A value is taken whatever it looks like, and is still read as an option itself, so --scan
// --mft sets both.
TEST(LaunchOptions, Grammar) {
  using V = std::vector<std::string>;
  using O = std::optional<std::string>;
  const O none;
  // Rows are filled by position, so a new member belongs at the end; elsewhere it would shift the
  // values of the rows.
  struct Case {
    const char* name;
    V args;
    // A field a row leaves out is expected to be absent, not ignored.
    O scan = std::nullopt, theme = std::nullopt, lang = std::nullopt, onboarding = std::nullopt;
    bool simulate = false;
    O move_base = std::nullopt, export_dir = std::nullopt;
    bool mft = false;
  } cases[] = {
      {"nothing", {}},
      {"scan value", {"--scan", "/home/ann"}, "/home/ann"},
      {"scan last", {"--scan"}},
      {"scan empty", {"--scan", ""}, ""},
      {"first scan wins", {"--scan", "/a", "--scan", "/b"}, "/a"},
      {"a trailing repeat changes nothing",
       {"--theme", "dark", "--scan", "/a", "--scan"},
       "/a",
       "dark"},
      {"value that is an option",
       {"--scan", "--mft"},
       "--mft",
       none,
       none,
       none,
       false,
       none,
       none,
       true},
      {"theme dark", {"--theme", "dark"}, none, "dark"},
      {"theme light", {"--theme", "light"}, none, "light"},
      {"theme case", {"--theme", "Dark"}},
      {"first theme decides even when invalid", {"--theme", "blue", "--theme", "dark"}},
      {"lang kept as given", {"--lang", "ZH-TW"}, none, none, "ZH-TW"},
      {"lang trimmed by the parser, kept raw", {"--lang", " es "}, none, none, " es "},
      {"lang unknown", {"--lang", "fr"}},
      {"lang qps", {"--lang", "qps"}, none, none, "qps"},
      {"onboarding show", {"--onboarding", "show"}, none, none, none, "show"},
      {"onboarding skip", {"--onboarding", "skip"}, none, none, none, "skip"},
      {"onboarding other", {"--onboarding", "Skip"}},
      {"flags", {"--simulate-network", "--mft"}, none, none, none, none, true, none, none, true},
      {"move base empty", {"--move-base", ""}, none, none, none, none, false, ""},
      {"export dir empty", {"--export-dir", ""}, none, none, none, none, false, none, ""},
      {"export dir value",
       {"--export-dir", "/x", "--move-base", "/m"},
       none,
       none,
       none,
       none,
       false,
       "/m",
       "/x"},
      {"no = form or abbreviation", {"--scan=/a", "--sim", "--MFT", "-mft"}},
      {"others ignored", {"stray", "--data-dir", "/d", "--no-ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = parse_launch_options(c.args);
    // An optional keeps "given but empty" apart from "not given": --scan with "" holds an empty
    // string, a last --scan holds nothing.
    EXPECT_EQ(o.scan, c.scan);
    EXPECT_EQ(o.theme, c.theme);
    EXPECT_EQ(o.lang, c.lang);
    EXPECT_EQ(o.onboarding, c.onboarding);
    EXPECT_EQ(o.simulate_network, c.simulate);
    EXPECT_EQ(o.move_base, c.move_base);
    EXPECT_EQ(o.export_dir, c.export_dir);
    EXPECT_EQ(o.mft, c.mft);
  }
}

}  // namespace
}  // namespace kv
