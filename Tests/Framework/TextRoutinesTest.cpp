// The framework's own wide-text routines: case mapping, case-insensitive
// comparison, number parsing and the formatter with the platform's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Utilities/Text/TextFormat.h"
#include "Utilities/Text/WideText.h"

using namespace ZQ::Text;

// Each pair is checked in both directions, and each unit must also map to itself in its own case.
// The pairs rule out a single offset or parity rule: 0x0100 is an even upper case with its partner
// one above, 0x0139 is an odd one, and 0x0178 maps down to 0x00FF.
TEST(WideCase, SimpleMappingTable) {
  struct Case {
    char16_t upper, lower;
  } const pairs[] = {
      {u'A', u'a'},     {u'Z', u'z'},     {0x00C0, 0x00E0}, {0x00DE, 0x00FE}, {0x0100, 0x0101},
      {0x0139, 0x013A}, {0x0178, 0x00FF}, {0x017D, 0x017E}, {0x0391, 0x03B1}, {0x03A3, 0x03C3},
      {0x0401, 0x0451}, {0x0410, 0x0430}, {0x042F, 0x044F}, {0x0460, 0x0461}, {0xFF21, 0xFF41},
  };
  for (const Case& c : pairs) {
    EXPECT_EQ(ToLower(c.upper), c.lower) << std::hex << int(c.upper);
    EXPECT_EQ(ToUpper(c.lower), c.upper) << std::hex << int(c.lower);
    EXPECT_EQ(ToLower(c.lower), c.lower) << std::hex << int(c.lower);
    EXPECT_EQ(ToUpper(c.upper), c.upper) << std::hex << int(c.upper);
  }
  // Units that have no simple partner stay as they are.
  for (char16_t u : {char16_t(u'1'), char16_t(0x00D7), char16_t(0x00F7), char16_t(0x00DF), char16_t(0x03A2),
                     char16_t(0xD83D), char16_t(0x4E2D)}) {
    // 0x00D7 and 0x00F7 lie inside ranges where letters pair at a distance of 0x20, so a plain
    // range rule would wrongly turn one into the other. 0xD83D is half of a surrogate pair and
    // must pass through unchanged.
    EXPECT_EQ(ToLower(u), u) << std::hex << int(u);
    EXPECT_EQ(ToUpper(u), u) << std::hex << int(u);
  }
  // This mapping is one-way, so it can't be in the table: 0x03C2 goes up to 0x03A3, but 0x03A3
  // comes down to 0x03C3.
  EXPECT_EQ(ToUpper(char16_t(0x03C2)), 0x03A3);  // final sigma
  EXPECT_EQ(ToUpper('q'), 'Q');
  EXPECT_EQ(ToUpper(static_cast<char>(0xE9)), static_cast<char>(0xE9));  // bytes: ASCII only
}

TEST(WideCase, CompareNoCase) {
  EXPECT_EQ(CompareNoCase(u"Hello", u"hELLO"), 0);
  EXPECT_EQ(CompareNoCase(u"\u00C9t\u00C9", u"\u00E9t\u00E9"), 0);
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(CompareNoCase(u"abcd", u"ABC"), 0);
  // A null pointer compares as an empty string.
  EXPECT_EQ(CompareNoCase(static_cast<const char16_t*>(nullptr), u""), 0);
  EXPECT_EQ(CompareNoCase("True", "tRUE"), 0);
}

TEST(WideText, LengthsAndSpans) {
  EXPECT_EQ(Length(u"abc"), 3u);
  EXPECT_EQ(Length(static_cast<const char16_t*>(nullptr)), 0u);
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  // The array has no terminator, so the count must stop at the bound without looking at a fourth
  // unit.
  EXPECT_EQ(LengthBounded(unterminated, 3), 3u);
  EXPECT_EQ(Span(u"  \tx ", u" \t"), 3u);
  EXPECT_EQ(CSpan(u"ab,c", u",;"), 2u);
  // With an empty stop set nothing ends the scan, so the result is the whole length.
  EXPECT_EQ(CSpan(u"abc", u""), 3u);
  EXPECT_LT(Compare(u"a", u"ab"), 0);
  EXPECT_GT(Compare(u"\uFFFF", u"a"), 0);  // code units compare unsigned
}

// Parsing skips leading blanks, takes an optional sign and stops at the first non-digit.
// Out-of-range values saturate at the limits of the result type, so 2147483648 becomes the int32
// maximum but stays exact as an int64. A sign must be followed directly by a digit, which is why
// "- 3" gives 0.
TEST(WideNumbers, IntegerParsingTable) {
  struct Case {
    const char16_t* text;
    int32_t i32;
    int64_t i64;
  } const cases[] = {
      {u"42", 42, 42},
      {u"  \t-17x", -17, -17},
      {u"+5", 5, 5},
      {u"", 0, 0},
      {u"abc", 0, 0},
      {u"- 3", 0, 0},
      {u"2147483647", 2147483647, 2147483647LL},
      {u"2147483648", std::numeric_limits<int32_t>::max(), 2147483648LL},
      {u"-2147483648", std::numeric_limits<int32_t>::min(), -2147483648LL},
      {u"-99999999999", std::numeric_limits<int32_t>::min(), -99999999999LL},
      {u"9223372036854775807", std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max()},
      {u"-9223372036854775808", std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min()},
      {u"99999999999999999999", std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToInt32(c.text), c.i32);
    EXPECT_EQ(ToInt64(c.text), c.i64);
    std::string narrow;
    // The table holds only ASCII, so narrowing each unit loses nothing and the byte overload must
    // give the same number.
    for (const char16_t* p = c.text; *p; ++p) narrow.push_back(static_cast<char>(*p));
    EXPECT_EQ(ToInt64(narrow.c_str()), c.i64) << narrow;
  }
  EXPECT_EQ(ToInt32(static_cast<const char16_t*>(nullptr)), 0);
}

TEST(WideNumbers, FloatingParsing) {
  EXPECT_DOUBLE_EQ(ToDouble(u"1.5"), 1.5);
  EXPECT_DOUBLE_EQ(ToDouble(u"  -2.25e1xyz"), -22.5);
  EXPECT_DOUBLE_EQ(ToDouble(u"x"), 0.0);
  EXPECT_DOUBLE_EQ(ToDouble(u"3\u00E9"), 3.0);  // stops at the first non-ASCII unit
}

namespace {

// Passes its variable arguments on as a va_list and returns the text up to the terminator VFormat
// writes. Results must stay below 256 units, or the comparison would see a truncated string.
template <typename CharT>
std::basic_string<CharT> Compose(const CharT* format, ...) {
  CharT buffer[256];
  va_list args;
  va_start(args, format);
  VFormat(buffer, 256, format, args);
  va_end(args);
  return buffer;
}
#define F Compose<char16_t>
#define F8 Compose<char>

}  // namespace

TEST(TextFormat, PlatformRules) {
  // The sign counts towards a zero-padded width: -42 in five columns is -0042.
  EXPECT_EQ(F(u"%d|%5d|%-5d|%05d", 42, 42, 42, -42), u"42|   42|42   |-0042");
  EXPECT_EQ(F(u"%I32d %I32u", -7, 4294967295u), u"-7 4294967295");
  EXPECT_EQ(F(u"%I64d", std::numeric_limits<int64_t>::min()), u"-9223372036854775808");
  EXPECT_EQ(F(u"%I64X|%I64x", 0xDEADBEEFCAFEull, 255ull), u"DEADBEEFCAFE|ff");
  EXPECT_EQ(F(u"%ld %lu", static_cast<int32_t>(-3), 7u), u"-3 7");  // long is 32-bit here
  // The h and hh sizes keep only the low bits: 70000 - 65536 = 4464 and 300 - 256 = 44.
  EXPECT_EQ(F(u"%lld %hd %hhu", -5LL, 70000, 300), u"-5 4464 44");
  EXPECT_EQ(F(u"%u %x %X %o %#x", 10u, 255u, 255u, 8u, 16u), u"10 ff FF 10 0x10");
  EXPECT_EQ(F(u"%s and %ls and %ws", u"wide", u"w2", u"w3"), u"wide and w2 and w3");
  // In a wide format %S and %hs take a byte string, and its bytes are decoded as UTF-8.
  EXPECT_EQ(F(u"%S %hs", "narrow", "\xC3\xA9t\xC3\xA9"), u"narrow \u00E9t\u00E9");
  EXPECT_EQ(F(u"[%6s][%-6s][%.2s]", u"ab", u"ab", u"abcdef"), u"[    ab][ab    ][ab]");
  {
    // With a precision the argument need not be terminated: exact-size
    // blocks, so a read beyond the precision is caught.
    const std::vector<char16_t> wide = {u'w', u'x', u'y'};
    const std::vector<char> narrow = {'n', 'o', 'p'};
    EXPECT_EQ(F(u"%.3s|%.2S", wide.data(), narrow.data()), u"wxy|no");
    // In a byte format the roles swap: %s takes bytes and %S takes wide text.
    EXPECT_EQ(F8("%.3s|%.1S", narrow.data(), wide.data()), "nop|w");
  }
  EXPECT_EQ(F(u"%c%c%C", u'Z', 0x00E9, 'q'), u"Z\u00E9q");
  EXPECT_EQ(F(u"%f %lf %.2f %8.3f %e", 1.5, 1.5, 2.345, 3.14159, 12345.0), u"1.500000 1.500000 2.35    3.142 1.234500e+04");
  // A star takes the width or precision from the argument before the value. 2.25 is an exact tie
  // in binary and rounds to the even digit, 2.2.
  EXPECT_EQ(F(u"%*d|%-*d|%.*f", 4, 7, 3, 7, 1, 2.25), u"   7|7  |2.2");
  EXPECT_EQ(F(u"100%% %s", static_cast<const char16_t*>(nullptr)), u"100% (null)");
  EXPECT_EQ(F(u"%p", reinterpret_cast<void*>(0x12AB)), u"00000000000012AB");
  EXPECT_EQ(F(u"%q %"), u"%q %");  // unknown conversions are copied
  EXPECT_EQ(F8("%s=%S %I64d", "k", u"\u20AC", 5LL), "k=\xE2\x82\xAC 5");
}

TEST(TextFormat, TruncatesAndTerminates) {
  char16_t small[5];
  // The return value is the length of the full text without its terminator, even when it doesn't
  // fit. Five units hold four characters and the terminator, so a result of at least the capacity
  // means truncation.
  EXPECT_EQ(Format(small, 5, u"abcdefgh"), 8u);
  EXPECT_EQ(std::u16string(small), u"abcd");
  EXPECT_EQ(Format(small, 5, u"%s-%d", u"xy", 123456), 9u);
  EXPECT_EQ(std::u16string(small), u"xy-1");
  char16_t one[1] = {u'x'};
  EXPECT_EQ(Format(one, 1, u"%d", 5), 1u);
  EXPECT_EQ(one[0], 0);
  // A huge width is counted but never written past the buffer.
  char16_t mid[8];
  EXPECT_EQ(Format(mid, 8, u"%100000d", 1), 100000u);
  // Seven padding spaces fill the buffer, and the digit itself falls beyond it.
  EXPECT_EQ(std::u16string(mid), u"       ");
  // Beyond 2^20 a width is held there (no formatter builds more).
  EXPECT_EQ(Format(mid, 8, u"%999999999d", 1), size_t(1) << 20);
  EXPECT_EQ(Format(mid, 8, u"%*d", 2147483647, 1), size_t(1) << 20);
  // The precision is held at 2^20 digits as well; the extra 2 are the leading 1 and the decimal
  // point.
  EXPECT_EQ(Format(mid, 8, u"%.*f", 2147483647, 1.0), (size_t(1) << 20) + 2);
}
