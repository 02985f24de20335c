// The JSON reader's rules: what a member given twice does under each option, the nesting limit,
// and where each fault is placed.
#include <gtest/gtest.h>

#include "core/frame/json_reader.h"

namespace kv {
namespace {

// The four rules' outcomes differ by where the repeat stands. Refusing places the fault at the
// colon after the second key: in {"a":1,"a":2} that is column 11. Keeping the last value also
// moves the member to the later place, so b comes before a. Dropping removes the object that holds
// the repeat from its parent, be it an array or an object, and a dropped top becomes null.
TEST(JsonReader, EachRepeatRuleActsWhereTheRepeatStands) {
  const Repeat refuse = Repeat::refuse, last = Repeat::keep_last, drop = Repeat::drop_object;
  struct Case {
    Repeat rule;
    const char* text;
    const char* want;  // the value as compact JSON, or the fault's text
  } cases[] = {
      {refuse, R"({"a":1,"b":{"a":2}})", R"({"a":1,"b":{"a":2}})"},
      {refuse, R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {refuse, R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
      {refuse, "{\"x\": [\n  {\"a\": 1, \"a\": 2}]}", "duplicate field `a` at line 2 column 15"},
      {last, R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {last, R"({"a":{"c":1,"c":[2]}})", R"({"a":{"c":[2]}})"},
      {drop, R"({"k":{"a":1,"a":2},"m":1})", R"({"m":1})"},
      {drop, R"([{"a":1,"a":1},3,{"a":4}])", R"([3,{"a":4}])"},
      {drop, R"({"a":1,"a":1})", "null"},
  };
  for (const auto& c : cases) {
    auto d = read_json(c.text, JsonRules{.repeat = c.rule});
    // Value and fault go through one comparison, so a row that wants JSON also fails on a fault,
    // and shows its text.
    EXPECT_EQ(d ? dump_compact(d->value) : d.error().text(), c.want) << c.text;
  }
}

TEST(JsonReader, ARepeatNamesTheMemberOfTheTopThatHoldsIt) {
  struct Case {
    const char* text;
    const char* key;
    // Empty when the top is an array, since no member of it can be named.
    std::optional<std::string> top;
  } cases[] = {
      {R"({"id":1,"id":2})", "id", "id"},
      {R"({"q":{"t":{"a":1,"a":2}}})", "a", "q"},
      {R"({"q":[{"b":1,"b":2}]})", "b", "q"},
      {R"([{"a":1,"a":2}])", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    // No rules are passed: refusing repeats is the default.
    auto d = read_json(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind, JsonFaultKind::repeat);
    EXPECT_EQ(d.error().key, c.key);
    EXPECT_EQ(d.error().top_member, c.top) << c.text;
  }
}

TEST(JsonReader, RulesByPathLimitsAndSyntaxFaults) {
  // The top refuses, the levels below keep the last value.
  JsonRules by_path{.repeat_at = [](std::string_view p) {
    // The top object is asked about with an empty path.
    return p.empty() ? Repeat::refuse : Repeat::keep_last;
  }};
  auto inner = read_json(R"({"p":{"a":1,"a":2},"q":[{"b":1,"b":3}]})", by_path);
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(dump_compact(inner->value), R"({"p":{"a":2},"q":[{"b":3}]})");
  EXPECT_FALSE(read_json(R"({"p":1,"p":2})", by_path));

  JsonRules two{.max_depth = 2};
  EXPECT_TRUE(read_json("[{\"a\":[]}]", JsonRules{.max_depth = 3}));
  // The array, the object and the inner array make three levels. The inner bracket stands at
  // column 7 and the fault is placed one past it.
  auto deep = read_json("[{\"a\":[]}]", two);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonFaultKind::depth);
  EXPECT_EQ(deep.error().text(), "nested deeper than 2 levels at line 1 column 8");

  struct Case {
    const char* text;
    const char* where;
  } bad[] = {
      {"", "at line 1 column 1"},
      {"{\n  \"a\": tru}", "at line 2 column 11"},
      {"[1] 2", "at line 1 column 5"},
      {"{\"a\":1,}", "at line 1 column 8"},
  };
  for (const auto& c : bad) {
    auto d = read_json(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind, JsonFaultKind::syntax);
    EXPECT_TRUE(d.error().text().ends_with(c.where)) << d.error().text();
    // The library's own exception prefix must not reach the text.
    EXPECT_EQ(d.error().text().find("[json.exception"), std::string::npos) << d.error().text();
  }
}

TEST(JsonReader, SortedValuesFollowTheSameRules) {
  auto d = read_json<nlohmann::json>(R"({"b":{"x":1,"x":2},"a":[{"c":1,"c":1}, 2],"c":0})",
                                     JsonRules{.repeat = Repeat::drop_object});
  ASSERT_TRUE(d) << d.error().text();
  // Both objects with a repeat are gone, b from the top and the first element from the array,
  // while the plain 2 beside it stays.
  EXPECT_EQ(d->value.dump(), R"({"a":[2],"c":0})");
}

}  // namespace
}  // namespace kv
