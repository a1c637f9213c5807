// The tool's own building blocks: UTF conversions, JSON quoting, argument
// parsing and the PackBits encoder.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "args.h"
#include "json.h"
#include "packbits.h"
#include "paths.h"
#include "sample.h"
#include "utf.h"

namespace {

// --- UTF ---------------------------------------------------------------------
TEST(QfpsdUtf, Utf8ToUtf16ConvertsEveryLength) {
  EXPECT_EQ(qfpsd::Utf8ToUtf16("a/b.psd"), u"a/b.psd");
  EXPECT_EQ(qfpsd::Utf8ToUtf16("\xc3\xa9t\xc3\xa9"), u"\u00e9t\u00e9");
  EXPECT_EQ(qfpsd::Utf8ToUtf16("\xe2\x80\x93"), u"\u2013");
  // Traced: U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(qfpsd::Utf8ToUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");  // a surrogate pair
  // The highest code point there is; the F4 90 80 80 case of the next test is the first value
  // above it.
  EXPECT_EQ(qfpsd::Utf8ToUtf16("\xf4\x8f\xbf\xbf"), u"\U0010FFFF");
  // Empty input converts to an empty string, which is a value; nullopt would fail this comparison.
  EXPECT_EQ(qfpsd::Utf8ToUtf16(""), u"");
}

TEST(QfpsdUtf, Utf8ToUtf16RefusesMalformedInput) {
  // Each case reaches the converter as a NUL-terminated literal, so none of them can hold an
  // embedded zero byte.
  for (const char* bad : {
           "\x80",              // continuation without a lead
           "\xc3",              // cut sequence
           "a\xe2\x80",         // cut at the end
           "\xc0\xaf",          // overlong '/'
           "\xe0\x80\xaf",      // overlong, three bytes
           "\xed\xa0\x80",      // a surrogate code point
           "\xf4\x90\x80\x80",  // past U+10FFFF
           "\xff",              // not a lead byte
           "\xc3\x28",          // bad continuation
       }) {
    // PrintToString escapes the bytes, so that a failure message shows malformed text readably.
    EXPECT_FALSE(qfpsd::Utf8ToUtf16(bad).has_value()) << testing::PrintToString(std::string(bad));
  }
}

TEST(QfpsdUtf, Utf16ToUtf8StopsAtTerminatorOrLimitAndReplacesLoneSurrogates) {
  // The X behind the NUL shows that conversion ends at the terminator even when the limit of 4
  // would allow more.
  const char16_t name[] = {u'R', u'G', 0, u'X'};
  EXPECT_EQ(qfpsd::Utf16ToUtf8(name, 4), "RG");
  EXPECT_EQ(qfpsd::Utf16ToUtf8(name, 1), "R");
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(qfpsd::Utf16ToUtf8(pair, 3), "\xf0\x9f\x98\x80");
  // A pair cut by the limit is a lone high surrogate.
  EXPECT_EQ(qfpsd::Utf16ToUtf8(pair, 1), "\xef\xbf\xbd");
  // Both kinds of unpaired surrogate: a low one with no high before it, and a high one followed by
  // the terminator instead of a low one.
  const char16_t lone[] = {0xDC00, u'a', 0xD800, 0};
  // The literal is split around the a because a hex escape takes every hex digit that follows, and
  // a is one.
  EXPECT_EQ(qfpsd::Utf16ToUtf8(lone, 4), "\xef\xbf\xbd" "a" "\xef\xbf\xbd");
}

// --- JSON --------------------------------------------------------------------
TEST(QfpsdJson, QuoteEscapesWhatJsonRequires) {
  struct Case {
    std::string in, out;
  };
  // The control character case passes its length of 3, or the string would end at its NUL. In the
  // invalid byte case b stands in a literal of its own, since \xffb would be read as one escape.
  const Case cases[] = {
      {"Run Length", "\"Run Length\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\xc3\xa9\xe2\x80\x93", "\"\xc3\xa9\xe2\x80\x93\""},  // UTF-8 stays as it is
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},                  // invalid bytes do not
      {"/\x7f", "\"/\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(qfpsd::JsonQuote(c.in), c.out) << c.in;
}

TEST(QfpsdJson, ObjectKeepsKeyOrderAndTypes) {
  qfpsd::JsonObject object;
  // Text is asked for before the first Add as well, so reading the object must not close it to
  // later keys.
  EXPECT_EQ(object.Text(), "{}");
  object.Add("width", std::int32_t{64});
  // The largest uint32 value; passed through a signed 32-bit type it would come out as -1.
  object.Add("imageSize", std::uint32_t{4294967295u});
  object.Add("compression", std::string_view("Run Length"));
  object.Add("status", std::int32_t{-1492});
  EXPECT_EQ(object.Text(),
            "{\"width\": 64, \"imageSize\": 4294967295, \"compression\": \"Run Length\", "
            "\"status\": -1492}");
}

// --- Arguments -----------------------------------------------------------------
constexpr qfpsd::OptionDef kOptions[] = {{"layer", true}, {"json", false}};

// Runs the parser over the test's own option table, in which layer takes a value and json does
// not. The vector ends with this call, but the literals it points to last as long as the program.
qfpsd::ParsedArgs Parse(std::vector<const char*> args) { return qfpsd::ParseArgs(args, kOptions); }

TEST(QfpsdArgs, SplitsOptionsAndOperands) {
  // The value of --layer may begin with a dash, so -1 is not taken for an option. After the bare
  // -- everything is an operand, which is why the last --json lands beside x.psd.
  const qfpsd::ParsedArgs a = Parse({"x.psd", "--layer", "-1", "--json", "--layer=3", "--", "--json"});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.operands, (std::vector<std::string>{"x.psd", "--json"}));
  // Asserted, not expected, because the next line dereferences the pointer.
  ASSERT_NE(a.Value("layer"), nullptr);
  EXPECT_EQ(*a.Value("layer"), "3");  // the later one wins
  EXPECT_TRUE(a.Has("json"));
  EXPECT_FALSE(a.Has("channel"));

  // A single dash is an operand, not an option with an empty name.
  const qfpsd::ParsedArgs dash = Parse({"-"});
  EXPECT_EQ(dash.error, "");
  EXPECT_EQ(dash.operands, std::vector<std::string>{"-"});
}

TEST(QfpsdArgs, ReportsErrors) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--layer"}, "option '--layer' needs a value"},
      {{"--json=1"}, "option '--json' takes no value"},
      {{"--jsonx"}, "unknown option '--jsonx'"},
      {{"-j"}, "unknown option '-j'"},
      {{"--la", "1"}, "unknown option '--la'"},  // no abbreviations
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).error, c.error) << c.error;
}

TEST(QfpsdArgs, ParseInt32AcceptsExactlyDecimalInt32) {
  EXPECT_EQ(qfpsd::ParseInt32("0"), 0);
  EXPECT_EQ(qfpsd::ParseInt32("-1"), -1);
  EXPECT_EQ(qfpsd::ParseInt32("+7"), 7);
  EXPECT_EQ(qfpsd::ParseInt32("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int and the minus sign is not part
  // of the literal.
  EXPECT_EQ(qfpsd::ParseInt32("-2147483648"), -2147483647 - 1);
  // Holds the first value beyond each end of the range, and forms that strtol would accept in
  // whole or in part, such as a leading space or trailing text.
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "1x", " 1", "0x10", "+-1", "1.0"}) {
    EXPECT_FALSE(qfpsd::ParseInt32(bad).has_value()) << bad;
  }
}

// --- PackBits ------------------------------------------------------------------
// Checks the encoding against the test library's independent decoder and
// the limits every PackBits reader relies on.
void ExpectValidPackBits(const std::vector<std::uint8_t>& data) {
  const std::vector<std::uint8_t> packed = qfpsd::PackBitsEncode(data.data(), data.size());
  const auto decoded = qft::PackBitsDecode(packed.data(), packed.size(), data.size());
  // Stops here on a failed decode, since the next line dereferences the result.
  ASSERT_TRUE(decoded.has_value()) << "size " << data.size();
  EXPECT_EQ(*decoded, data);
  // Walks from header to header, so a data byte of 0x80 is stepped over and only a header of that
  // value fails.
  for (std::size_t i = 0; i < packed.size();) {
    const std::uint8_t header = packed[i];
    ASSERT_NE(header, 0x80) << "at " << i;
    // A literal header h is followed by h + 1 bytes, a repeat header by one. For 1, 1, 2, 0xFD, 3
    // the walk goes from 0 to 3 and then to 5, the end.
    i += header < 0x80 ? header + 2u : 2u;
  }
  // Never worse than one header per 128 bytes.
  EXPECT_LE(packed.size(), data.size() + (data.size() + 127) / 128);
}

// Output names come from input names: they must stay one file name inside
// the output folder whatever the input's name holds.
TEST(QfpsdPaths, NamesFromInputNamesStayInsideTheFolder) {
  // One input path with what each step makes of it: stem from DocumentStem, safe from SafeFileName
  // applied to that stem, and beside from PngBesideInput on the whole path.
  struct Case {
    const char* path;
    const char* stem;
    const char* safe;
    const char* beside;
  };
  // The extension is dropped whatever its case, other extensions stay, and a bare psd without a
  // dot is a name. Removing .psd can leave nothing, one dot or two dots; the last would name the
  // parent folder, so the safe form puts an underscore in front.
  for (const Case& c : std::vector<Case>{
           {"a/b/Photo.PSD", "Photo", "Photo", "a/b/Photo.png"},
           {"x.psd", "x", "x", "x.png"},
           {"dir/notes.txt", "notes.txt", "notes.txt", "dir/notes.txt.png"},
           {"dir/.psd", "", "_", "dir/.png"},
           {"dir/..psd", ".", "_.", "dir/..png"},
           {"dir/...psd", "..", "_..", "dir/...png"},
           {"dir/line\nbreak\x01.psd", "line\nbreak\x01", "line_break_", "dir/line\nbreak\x01.png"},
           {"psd", "psd", "psd", "psd.png"},
       }) {
    EXPECT_EQ(qfpsd::DocumentStem(c.path), c.stem) << c.path;
    EXPECT_EQ(qfpsd::SafeFileName(qfpsd::DocumentStem(c.path)), c.safe) << c.path;
    // This path keeps the stem as it is, control characters included; only the safe form replaces
    // them.
    EXPECT_EQ(qfpsd::PngBesideInput(c.path), c.beside) << c.path;
  }
  // Both kinds of slash are replaced, so neither can start a new path component.
  EXPECT_EQ(qfpsd::SafeFileName("a/b\\c"), "a_b_c");
  EXPECT_EQ(qfpsd::JoinPath("out", "x.png"), "out/x.png");
  EXPECT_EQ(qfpsd::JoinPath("out/", "x.png"), "out/x.png");
  // An empty folder adds no slash; /x.png would point at the root.
  EXPECT_EQ(qfpsd::JoinPath("", "x.png"), "x.png");
}

TEST(QfpsdPackBits, RoundTripsRunsLiteralsAndTheirLimits) {
  // The sizes sit at the limit of 128 bytes per run: 128 fills one, 129 leaves one byte over, and
  // 257 fills two and leaves one. The last case uses 0x80 as data, the value that is barred as a
  // header.
  std::vector<std::vector<std::uint8_t>> cases = {
      {}, {7}, {7, 7}, {1, 2}, {1, 2, 2}, {1, 2, 2, 2, 3}, {1, 1, 2, 2, 3, 3},
      std::vector<std::uint8_t>(128, 9), std::vector<std::uint8_t>(129, 9),
      std::vector<std::uint8_t>(257, 0x80),
  };
  std::vector<std::uint8_t> ramp;
  // The cast wraps at 256, so the ramp goes from 255 back to 0 and no two neighbours are equal.
  for (int i = 0; i < 300; ++i) ramp.push_back(static_cast<std::uint8_t>(i));
  cases.push_back(ramp);  // literals longer than 128
  std::vector<std::uint8_t> mixed = ramp;
  // The five equal bytes take positions 127 to 131, so the run starts on the last byte that a full
  // literal of 128 could hold.
  mixed.insert(mixed.begin() + 127, 5, 0xAA);  // a run right at the literal limit
  cases.push_back(mixed);
  for (const auto& data : cases) ExpectValidPackBits(data);
}

TEST(QfpsdPackBits, UsesRunsForRepeats) {
  const std::vector<std::uint8_t> same(128, 3);
  // A full run of 128 has the header 1 - 128 = -127, which is 0x81 as a byte.
  EXPECT_EQ(qfpsd::PackBitsEncode(same.data(), same.size()),
            (std::vector<std::uint8_t>{0x81, 3}));
  const std::uint8_t bytes[] = {1, 2, 3, 3, 3, 3};
  // Two literal bytes give the header 2 - 1 = 1, and four repeats give 1 - 4 = -3, which is 0xFD.
  EXPECT_EQ(qfpsd::PackBitsEncode(bytes, 6), (std::vector<std::uint8_t>{1, 1, 2, 0xFD, 3}));
}

}  // namespace
