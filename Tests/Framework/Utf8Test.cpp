// UTF-8 <-> UTF-16 conversion: a table of byte sequences and what they decode
// to, every sequence length, and the illegal forms (truncated, overlong,
// surrogates, above U+10FFFF, bad continuation bytes). Sources live in
// exactly sized heap blocks so that a read past the end is caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Utilities/Text/Utf8.h"

using ZQ::Text::ConversionCount;
using ZQ::Text::ConversionResult;

namespace {

// One row of the decoding table. When the conversion stops early, the expected text holds just the
// characters completed before the offending sequence.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::u16string expected;  // the converted beginning
  ConversionResult result;
};

std::u16string Decode(const std::vector<uint8_t>& bytes, ConversionResult* result) {
  // Exact-size copies: no slack for a read past the end to hide in.
  std::vector<char> src(bytes.begin(), bytes.end());
  // One unit per byte is always enough: sequences of one to three bytes give one unit and four
  // bytes give two. The target therefore can't run out here and hide the result under test.
  std::vector<char16_t> dst(bytes.size());
  ConversionCount count;
  *result = ZQ::Text::Utf8ToUtf16(src.data(), src.size(), dst.data(), dst.size(), &count);
  // The length comes from the count, not from a terminator, so an embedded NUL survives and the
  // unused tail of the target is left out.
  return std::u16string(dst.data(), count.written);
}

}  // namespace

// Covers the edges of each sequence length and both ways a source can fail. As an example of the
// arithmetic, C3 A9 gives (0x03 << 6) + 0x29 = 0xE9.
TEST(Utf8Decode, Table) {
  const ConversionResult ok = ConversionResult::Ok;
  // Reported when the lead byte announces more bytes than remain. This takes precedence over
  // legality: FE is never a valid lead, yet with too few bytes after it the result is still this
  // one.
  const ConversionResult cut = ConversionResult::SourceExhausted;
  const ConversionResult bad = ConversionResult::SourceIllegal;
  const DecodeCase cases[] = {
      {"ascii", {'a', 'b', 'c'}, u"abc", ok},
      {"two bytes", {0xC3, 0xA9}, u"\u00E9", ok},
      {"lowest two-byte", {0xC2, 0x80}, u"\u0080", ok},
      {"three bytes", {0xE2, 0x82, 0xAC}, u"\u20AC", ok},
      {"lowest three-byte", {0xE0, 0xA0, 0x80}, u"\u0800", ok},
      {"last before surrogates", {0xED, 0x9F, 0xBF}, u"\uD7FF", ok},
      {"U+FFFF", {0xEF, 0xBF, 0xBF}, u"\uFFFF", ok},
      {"four bytes to a pair", {0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600", ok},
      {"lowest four-byte", {0xF0, 0x90, 0x80, 0x80}, u"\U00010000", ok},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF", ok},
      {"mixed", {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 'z'}, u"a\u00E9\u20ACz", ok},
      {"embedded NUL is a character", {'a', 0, 'b'}, std::u16string(u"a\0b", 3), ok},
      // Cut short by the end of the source.
      {"lone lead of three", {0xE9}, u"", cut},
      {"two of three", {'a', 0xE2, 0x82}, u"a", cut},
      {"three of four", {0xF0, 0x9F, 0x98}, u"", cut},
      {"lead of two at end", {'x', 'y', 0xC3}, u"xy", cut},
      // Overlong forms.
      {"overlong NUL", {0xC0, 0x80}, u"", bad},
      {"overlong C1", {'q', 0xC1, 0xBF}, u"q", bad},
      {"overlong three", {0xE0, 0x80, 0x80}, u"", bad},
      {"overlong three high", {0xE0, 0x9F, 0xBF}, u"", bad},
      {"overlong four", {0xF0, 0x8F, 0xBF, 0xBF}, u"", bad},
      // Surrogates encoded in UTF-8.
      {"high surrogate", {0xED, 0xA0, 0x80}, u"", bad},
      {"low surrogate", {'s', 0xED, 0xBF, 0xBF}, u"s", bad},
      // Above U+10FFFF.
      {"U+110000", {0xF4, 0x90, 0x80, 0x80}, u"", bad},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, u"", bad},
      {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, u"", bad},
      {"six-byte form", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, u"", bad},
      // FE and FF announce more bytes than the source holds: cut short.
      {"FE", {0xFE, 'a'}, u"", cut},
      {"FF", {0xFF}, u"", cut},
      // Continuation bytes out of range, including after ED and F4.
      {"ED then ASCII", {0xED, 0x6C, 0xA9}, u"", bad},
      {"F4 then ASCII", {0xF4, 0x6C, 0x80, 0x80}, u"", bad},
      {"E0 then ASCII", {0xE0, 0x28, 0xA1}, u"", bad},
      {"second of three", {0xE2, 0x28, 0xA1}, u"", bad},
      {"third of three", {0xE2, 0x82, 0x28}, u"", bad},
      {"third of four", {0xF0, 0x9F, 0x28, 0x80}, u"", bad},
      {"fourth of four", {0xF0, 0x9F, 0x98, 0x28}, u"", bad},
      {"second of two", {0xC3, 0x28}, u"", bad},
      {"continuation as lead", {'k', 0x80, 'k'}, u"k", bad},
      {"last continuation as lead", {0xBF}, u"", bad},
  };
  for (const DecodeCase& c : cases) {
    ConversionResult r;
    const std::u16string got = Decode(c.bytes, &r);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
  }
}

TEST(Utf8Decode, IllegalSequenceIsNeverOneCharacter) {
  // The lead ED with an ASCII second byte would otherwise fold three bytes
  // into one unit and swallow the ASCII letter.
  const unsigned char seq[] = {0xED, 0x6C, 0xA9};
  // After ED the second byte may only run from 80 to 9F, since A0 and above would encode
  // surrogates. 6C isn't a continuation byte at all.
  EXPECT_FALSE(ZQ::Text::IsLegalUtf8(seq, 3));
  const unsigned char f4[] = {0xF4, 0x7F, 0x80, 0x80};
  // 7F is one below the lowest continuation byte. After F4 the second byte may go no higher than
  // 8F, which keeps the value within U+10FFFF.
  EXPECT_FALSE(ZQ::Text::IsLegalUtf8(f4, 4));
  const unsigned char good[] = {0xED, 0x80, 0x80};
  // ED 80 80 is U+D000, an ordinary character, so the lead ED alone must not cause a refusal.
  EXPECT_TRUE(ZQ::Text::IsLegalUtf8(good, 3));
}

// U+1F600 needs a surrogate pair but the target has room for one unit. The pair must not be split:
// both counts stay 0, so a caller can resume at the same character with a larger target.
TEST(Utf8Decode, TargetTooSmallStopsBeforeTheCharacter) {
  const char src[] = "\xF0\x9F\x98\x80";
  // The marker value shows whether half of the pair was written before the lack of room was
  // noticed.
  char16_t dst[1] = {0x1234};
  ConversionCount count;
  EXPECT_EQ(ZQ::Text::Utf8ToUtf16(src, 4, dst, 1, &count), ConversionResult::TargetExhausted);
  EXPECT_EQ(count.written, 0u);
  EXPECT_EQ(count.read, 0u);
  EXPECT_EQ(dst[0], 0x1234);
}

namespace {

struct EncodeCase {
  const char* name;
  std::u16string units;
  std::vector<uint8_t> expected;
  ConversionResult result;
};

}  // namespace

// Encoding is more lenient than decoding: an unpaired surrogate becomes three bytes, such as D800
// to ED A0 80, which the decoder refuses. Only a high surrogate at the very end stops the
// conversion, because its partner could still follow in the next block.
TEST(Utf8Encode, Table) {
  const ConversionResult ok = ConversionResult::Ok;
  const EncodeCase cases[] = {
      {"ascii", u"Hi", {'H', 'i'}, ok},
      {"two bytes", u"\u00E9", {0xC3, 0xA9}, ok},
      {"three bytes", u"\u20AC", {0xE2, 0x82, 0xAC}, ok},
      {"pair", u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}, ok},
      {"highest pair", u"\U0010FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, ok},
      {"unpaired high before a letter", std::u16string{0xD800, u'A'}, {0xED, 0xA0, 0x80, 'A'}, ok},
      {"unpaired low", std::u16string{0xDC00}, {0xED, 0xB0, 0x80}, ok},
      {"low before high", std::u16string{0xDC00, 0xD800, 0xDC00}, {0xED, 0xB0, 0x80, 0xF0, 0x90, 0x80, 0x80}, ok},
      {"high as the last unit", std::u16string{u'a', 0xD83D}, {'a'}, ConversionResult::SourceExhausted},
  };
  for (const EncodeCase& c : cases) {
    std::vector<char16_t> src(c.units.begin(), c.units.end());
    // Three bytes per unit is the worst case; a pair takes four bytes for two units, so it needs
    // less.
    std::vector<char> dst(src.size() * 3);
    ConversionCount count;
    const ConversionResult r = ZQ::Text::Utf16ToUtf8(src.data(), src.size(), dst.data(), dst.size(), &count);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + count.written), c.expected) << c.name;
  }
}

TEST(Utf8Encode, TargetTooSmallStopsBeforeTheCharacter) {
  const char16_t src[] = {u'a', 0x20AC};
  char dst[3];
  ConversionCount count;
  // The letter takes one of the three bytes, leaving two for U+20AC, which needs three. Only the
  // letter is counted as read and written.
  EXPECT_EQ(ZQ::Text::Utf16ToUtf8(src, 2, dst, 3, &count), ConversionResult::TargetExhausted);
  EXPECT_EQ(count.written, 1u);
  EXPECT_EQ(count.read, 1u);
}

// Text made of whole code points must survive encoding and decoding unchanged. The fixed seed
// makes a failure repeatable.
TEST(Utf8RoundTrip, RandomCodePoints) {
  std::mt19937 rng(20261231);
  // Selects the encoded length, one to four bytes, with equal chance. Drawing evenly from all code
  // points would give almost nothing but four-byte sequences.
  std::uniform_int_distribution<uint32_t> plane(0, 3);
  for (int round = 0; round < 200; ++round) {
    std::u16string text;
    for (int i = 0; i < 50; ++i) {
      uint32_t cp;
      switch (plane(rng)) {
        case 0: cp = rng() % 0x80; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2: cp = 0x800 + rng() % (0x10000 - 0x800); break;
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
      // A lone surrogate would encode but not decode again, so the whole range is replaced by the
      // first code point after it.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
      if (cp == 0) cp = 1;
      if (cp >= 0x10000) {
        // Splits the value into a pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give
        // D83D and whose low ten bits 0x200 give DE00.
        cp -= 0x10000;
        text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        text.push_back(static_cast<char16_t>(cp));
      }
    }
    ConversionResult r1, r2;
    const std::string bytes = ZQ::Text::Utf16ToUtf8String(text.data(), text.size(), &r1);
    const std::u16string back = ZQ::Text::Utf8ToUtf16String(bytes.data(), bytes.size(), &r2);
    ASSERT_EQ(r1, ConversionResult::Ok);
    ASSERT_EQ(r2, ConversionResult::Ok);
    ASSERT_EQ(back, text);
  }
}

TEST(Utf8Decode, RandomBytesStayInBounds) {
  // Arbitrary bytes: the decoder stops or finishes, never reads or writes
  // outside its blocks, and what it wrote re-encodes to the bytes it read.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(1 + rng() % 12);
    // About three quarters of the bytes fall in 80 to FF and the rest are arbitrary, so multi-byte
    // sequences and broken ones both turn up often.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0x80 + rng() % 0x80);
    // In about a third of the rounds the first byte is C0 or above, so decoding doesn't stop at
    // once on a stray continuation byte.
    if (rng() % 3 == 0) bytes[0] = static_cast<uint8_t>(0xC0 + rng() % 0x40);
    std::vector<char> src(bytes.begin(), bytes.end());
    std::vector<char16_t> dst(src.size());
    ConversionCount count;
    // The result is ignored because any outcome is acceptable for random input; the counts and the
    // re-encoded bytes are what must hold.
    ZQ::Text::Utf8ToUtf16(src.data(), src.size(), dst.data(), dst.size(), &count);
    ASSERT_LE(count.read, src.size());
    const std::string again = ZQ::Text::Utf16ToUtf8String(dst.data(), count.written);
    // This holds only if the read count excludes a sequence that was refused or cut short: for 61
    // E2 82 it must be 1, not 3.
    ASSERT_EQ(again, std::string(src.data(), count.read));
  }
}

TEST(Utf8, AsciiRunStopsAtTheTargetsEnd) {
  const char16_t wide[] = {u'a', u'b', u'c'};
  char narrow[2] = {'x', 'x'};
  ConversionCount count;
  // Two units fit and the third remains, so the run must end at the target's limit even though the
  // source has more ASCII.
  EXPECT_EQ(ZQ::Text::Utf16ToUtf8(wide, 3, narrow, 2, &count), ConversionResult::TargetExhausted);
  EXPECT_EQ(count.read, 2u);
  EXPECT_EQ(count.written, 2u);
  const char bytes[] = {'a', 'b', 'c'};
  char16_t units[2] = {0, 0};
  EXPECT_EQ(ZQ::Text::Utf8ToUtf16(bytes, 3, units, 2, &count), ConversionResult::TargetExhausted);
  EXPECT_EQ(count.read, 2u);
  // The array is full and has no terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::u16string(units, 2), u"ab");
  // A run that ends at a multi-byte character goes on with it.
  const char mixed[] = {'a', 'b', '\xC3', '\xA9', 'c'};
  char16_t out[4];
  // Five bytes become exactly four units. A target that is just filled when the source ends is a
  // success, not an exhausted target.
  EXPECT_EQ(ZQ::Text::Utf8ToUtf16(mixed, 5, out, 4, &count), ConversionResult::Ok);
  EXPECT_EQ(std::u16string(out, count.written), u"ab\u00E9c");
}
