#include <gtest/gtest.h>

#include "core/index/text_case.h"

namespace kv {
namespace {

TEST(TextCase, FullLowerCaseAndUnicodeTrim) {
  struct Case {
    const char* in;
    const char* lower;
  } cases[] = {
      {"ABC.txt", "abc.txt"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},          // Ä
      {"\xC4\xB0", "i\xCC\x87"},                 // İ takes two code points
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed bytes decode first
  };
  for (const Case& c : cases) EXPECT_EQ(lower_text(c.in), c.lower) << c.in;

  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80 x y\xC2\xA0\n"),
            "x y");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");
  std::string out;
  lower_ascii_into(
      "\xC3\x84"
      "AB",
      out);
  EXPECT_EQ(out,
            "\xC3\x84"
            "ab");
}

}  // namespace
}  // namespace kv
