// Names between UTF-16 and bytes, their display form, and the log line format.
#include <gtest/gtest.h>

#include <random>

#include "core/frame/log.h"
#include "core/frame/wtf8.h"

namespace kv {
namespace {

// The converters append to their output, so each helper starts from an empty string.
std::string to_wtf8(std::u16string_view u) {
  std::string s;
  utf16_to_wtf8(u, s);
  return s;
}
std::u16string to_utf16(std::string_view b) {
  std::u16string u;
  wtf8_to_utf16(b, u);
  return u;
}

// A high surrogate followed by a low one becomes a single four-byte sequence, and a surrogate
// without its partner becomes three bytes of its own. In DC00 D800 DC00 the first unit stands
// alone and the other two pair up.
TEST(Wtf8, UnitsAndBytesBothWays) {
  struct Case {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"\u0041", "\x41"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u4E2D", "\xE4\xB8\xAD"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD800, 0x0061}, "\xED\xA0\x80\x61"},
      {{0xDC00}, "\xED\xB0\x80"},
      {{0x0061, 0xDBFF}, "\x61\xED\xAF\xBF"},
      {{0xD800, 0xD800}, "\xED\xA0\x80\xED\xA0\x80"},
      {{0xDC00, 0xD800, 0xDC00}, "\xED\xB0\x80\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_wtf8(c.units), c.bytes);
    EXPECT_EQ(to_utf16(c.bytes), c.units);
  }
}

TEST(Wtf8, AppendsWithoutClearing) {
  std::string s = "ab";
  utf16_to_wtf8(u"c", s);
  EXPECT_EQ(s, "abc");
  std::u16string u = u"x";
  wtf8_to_utf16("y", u);
  EXPECT_EQ(u, u"xy");
}

// File names may hold unpaired surrogates, so the conversion must lose nothing for any units at
// all, not just for valid UTF-16.
TEST(Wtf8, AnyUnitSequenceSurvivesTheRoundTrip) {
  // A fixed seed draws the same sequences on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Surrogates are drawn often so that every pairing case comes up.
  std::uniform_int_distribution<int> pick(0, 5);
  std::uniform_int_distribution<int> any(0, 0xFFFF);
  std::uniform_int_distribution<int> sur(0xD800, 0xDFFF);
  for (int round = 0; round < 2000; ++round) {
    std::u16string u;
    // Lengths run from 0 to 11, the empty name included.
    int len = round % 12;
    for (int i = 0; i < len; ++i)
      u.push_back(static_cast<char16_t>(pick(rng) < 3 ? sur(rng) : any(rng)));
    ASSERT_EQ(to_utf16(to_wtf8(u)), u);
  }
}

// One replacement character stands for the longest start of a valid sequence, or for a single byte
// that can start none. E2 82 41 gives one mark and keeps the 41; F4 90 80 80 gives four, as 90 may
// not follow F4.
TEST(LossyUtf8, ReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's form: three parts
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},  // cut-off sequence: one part
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead never starts a sequence
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\x41", "\xEF\xBF\xBD\x41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want);
    // Text is valid exactly when the lossy form leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

// A tie goes to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. Eight columns are
// a minimum, so nine digits are written in full.
TEST(Log, TimePrefixRoundsHalfToEvenInEightColumns) {
  struct Case {
    double ms;
    const char* want;
  } cases[] = {
      {0.0, "       0"},     {3.2, "       3"},        {12345.5, "   12346"},
      {12344.5, "   12344"}, {0.5, "       0"},        {1.5, "       2"},
      {2.5, "       2"},     {99999999.4, "99999999"}, {123456789.0, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_time_prefix(c.ms), c.want) << c.ms;
}

TEST(Log, LineFormat) {
  log_origin_init();
  EXPECT_GE(elapsed_ms(), 0.0);
  testing::internal::CaptureStderr();
  log_line("search", "took 3 ms");
  std::string out = testing::internal::GetCapturedStderr();
  // Guards the two reads below, as substr throws when its start lies past the end.
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out.substr(8), " ms [search] took 3 ms\n");
  // The number is right-aligned, so its last digit fills the eighth column.
  EXPECT_NE(out[7], ' ');
}

}  // namespace
}  // namespace kv
