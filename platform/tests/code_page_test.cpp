// The code-page stand-in: UTF-8 when the bytes are UTF-8 as a whole,
// Windows-1252 otherwise, and UTF-8 on the way back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qf_platform.h"
#include "test_files.h"

namespace {

struct AnsiCase {
  const char* what;
  std::string bytes;
  std::u16string units;
};

const AnsiCase kAnsiCases[] = {
    {"ASCII", "Layer 1", u"Layer 1"},
    {"embedded NUL is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"UTF-8 two bytes", "caf\xC3\xA9", u"caf\u00E9"},
    {"UTF-8 three bytes", "\xE2\x82\xAC 5", u"\u20AC 5"},
    {"UTF-8 four bytes to a pair", "\xF0\x9F\x98\x80!", u"\xD83D\xDE00!"},
    {"not UTF-8: Latin-1 range", "caf\xE9", u"caf\u00E9"},
    {"not UTF-8: 0x80 is the euro sign", "\x80", u"\u20AC"},
    {"not UTF-8: 0x9F", "\x9F", u"\u0178"},
    {"not UTF-8: the whole cp1252 upper half",
     "\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8E\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B"
     "\x9C\x9E",
     u"\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u017D\u2018\u2019\u201C"
     u"\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153\u017E"},
    {"not UTF-8: undefined bytes are C1 controls", "\x81\x8D\x8F\x90\x9D",
     u"\u0081\u008D\u008F\u0090\u009D"},
    // One bad sequence makes the whole string Windows-1252, valid parts too.
    {"valid UTF-8 then a stray byte", "\xC3\xA9\xFF", u"\u00C3\u00A9\u00FF"},
    {"overlong form", "\xC0\xAF", u"\u00C0\u00AF"},
    {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u20AC"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", u"\u00F4\u0090\u20AC\u20AC"},
    {"truncated sequence", "ab\xE2\x82", u"ab\u00E2\u201A"},
};

TEST(PlatformAnsiToWide, DecodesAndReportsTheSizeNeeded) {
  for (const AnsiCase& c : kAnsiCases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<std::int32_t>(c.bytes.size());
    const auto want = static_cast<std::int32_t>(c.units.size());
    EXPECT_EQ(PlatformAnsiToWide(c.bytes.data(), n, nullptr, 0), want);
    char16_t probe = u'#';
    EXPECT_EQ(PlatformAnsiToWide(c.bytes.data(), n, &probe, 0), want);
    EXPECT_EQ(probe, u'#');

    // An exact fit; the unit after it stays as it was (no terminator).
    std::vector<char16_t> out(c.units.size() + 1, u'#');
    ASSERT_EQ(PlatformAnsiToWide(c.bytes.data(), n, out.data(), want), want);
    EXPECT_EQ(std::u16string(out.data(), c.units.size()), c.units);
    EXPECT_EQ(out.back(), u'#');

    // One unit short: nothing, and nothing written past what was offered.
    if (want > 1) {  // (0 would ask for the size)
      std::vector<char16_t> small(c.units.size(), u'#');
      EXPECT_EQ(PlatformAnsiToWide(c.bytes.data(), n, small.data(), want - 1), 0);
      EXPECT_EQ(small.back(), u'#');
    }
  }
}

TEST(PlatformAnsiToWide, RefusesEmptyNegativeAndNullInput) {
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(PlatformAnsiToWide("abc", 0, out, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide("abc", 0, nullptr, 0), 0);
  EXPECT_EQ(PlatformAnsiToWide("abc", -1, out, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide(nullptr, 3, out, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide("abc", 3, out, -1), 0);
  EXPECT_EQ(out[0], u'#');
}

struct WideCase {
  const char* what;
  std::u16string units;
  std::string bytes;
};

const WideCase kWideCases[] = {
    {"ASCII", u"Background", "Background"},
    {"two bytes", u"caf\u00E9", "caf\xC3\xA9"},
    {"three bytes", u"\u20AC\u0178", "\xE2\x82\xAC\xC5\xB8"},
    {"a pair is four bytes", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"lone high surrogate", u"\xD800x", "?x"},
    {"lone low surrogate", u"\xDC00", "?"},
    {"high surrogate at the end", u"a\xD83D", "a?"},
    {"pair in the wrong order", u"\xDE00\xD83D", "??"},
};

TEST(PlatformWideToAnsi, EncodesUtf8AndReportsTheSizeNeeded) {
  for (const WideCase& c : kWideCases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<std::int32_t>(c.units.size());
    const auto want = static_cast<std::int32_t>(c.bytes.size());
    EXPECT_EQ(PlatformWideToAnsi(c.units.data(), n, nullptr, 0), want);

    std::string out(c.bytes.size() + 1, '#');
    ASSERT_EQ(PlatformWideToAnsi(c.units.data(), n, out.data(), want), want);
    EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(out.back(), '#');

    if (want > 1) {  // (0 would ask for the size)
      std::string small(c.bytes.size(), '#');
      EXPECT_EQ(PlatformWideToAnsi(c.units.data(), n, small.data(), want - 1), 0);
      EXPECT_EQ(small.back(), '#');
    }
  }
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(PlatformWideToAnsi(u"abc", 0, out, 4), 0);
  EXPECT_EQ(PlatformWideToAnsi(u"abc", -2, out, 4), 0);
  EXPECT_EQ(PlatformWideToAnsi(nullptr, 3, out, 4), 0);
  EXPECT_EQ(out[0], '#');
}

// A name saved and loaded again comes back unchanged, whatever it holds.
TEST(PlatformWideToAnsi, WellFormedNamesRoundTrip) {
  const std::u16string names[] = {u"Layer 1", u"\u00C9t\u00E9 \u20AC", u"\u65E5\u672C",
                                  u"\xD83C\xDFA8 paint", u"\u0081\u009D"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(qft::ToU8(name));
    const auto n = static_cast<std::int32_t>(name.size());
    const std::int32_t bytes = PlatformWideToAnsi(name.data(), n, nullptr, 0);
    std::string ansi(static_cast<std::size_t>(bytes), '\0');
    ASSERT_EQ(PlatformWideToAnsi(name.data(), n, ansi.data(), bytes), bytes);
    std::u16string back(name.size(), u'\0');
    ASSERT_EQ(PlatformAnsiToWide(ansi.data(), bytes, back.data(), n), n);
    EXPECT_EQ(back, name);
  }
}

}  // namespace
