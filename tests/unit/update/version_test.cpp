// Release versions: what parses, and the precedence order.
#include <gtest/gtest.h>

#include "core/update/version.h"

namespace {

using kv::update::compare_versions;
using kv::update::parse_version;

// The table checks only whether each text parses; the fields are read back afterwards from one
// text with all its parts. One lowercase v and outer spaces are dropped, and an empty build part
// passes where an empty pre-release part does not. Numbers must fit 64 unsigned bits:
// 18446744073709551615 parses and one more fails, also inside a pre-release.
TEST(Version, ParsesSemanticVersionsWithTheUpdaterLeniencies) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {" v1.2.0 ", true},
      {"1.2.0+build.7", true},
      {"1.2.3+", true},
      {"1.2.3-0", true},
      {"1.2.3-a-b", true},
      {"0.0.0", true},
      {"18446744073709551615.0.0", true},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"01.2.3", false},
      {"1.2.3.4", false},
      {"V1.2.3", false},
      {"1.2", false},
      {"", false},
      {"1..3", false},
      {"1.2.x", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3-18446744073709551616", false},
      {"1.2.3-a_b", false},
      {"vv1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  auto v = parse_version("v10.20.30-rc.1+x.y");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
}

TEST(Version, PrecedenceFollowsTheSemanticVersioningOrder) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.10.0",      "2.0.0"};
  // Each ordered pair is compared, an entry with itself included, so the positions in the chain
  // give the expected answer. beta.2 at 4 against beta.11 at 5 must come out less, though as text
  // 11 would sort before 2.
  for (size_t i = 0; i < std::size(chain); ++i)
    for (size_t j = 0; j < std::size(chain); ++j) {
      auto c = compare_versions(*parse_version(chain[i]), *parse_version(chain[j]));
      EXPECT_EQ(c, i <=> j) << chain[i] << " vs " << chain[j];
    }
  for (const char* same : {"v1.2.0", " 1.2.0 ", "1.2.0+build.7"}) {
    EXPECT_FALSE(kv::update::is_newer_version(same, "1.2.0")) << same;
    EXPECT_FALSE(kv::update::is_newer_version("1.2.0", same)) << same;
  }
  EXPECT_TRUE(kv::update::is_newer_version("1.2.0", "1.1.1"));
  // A text that does not parse, on either side, makes the answer false.
  EXPECT_FALSE(kv::update::is_newer_version("1.2", "1.1.1"));
  EXPECT_FALSE(kv::update::is_newer_version("1.2.0", "junk"));
}

}  // namespace
