#include "Utilities/Text/WideText.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace ZQ::Text {

namespace {

// Blocks where upper and lower case sit a fixed distance apart.
struct OffsetRange {
  char16_t first;  // first upper-case unit
  char16_t last;   // last upper-case unit
  int16_t delta;   // lower = upper + delta
};

constexpr OffsetRange kOffsetRanges[] = {
    {0x0041, 0x005A, 32},   // Latin A-Z
    {0x00C0, 0x00D6, 32},   // Latin-1 letters before the multiplication sign
    {0x00D8, 0x00DE, 32},   // Latin-1 letters after it
    {0x0391, 0x03A1, 32},   // Greek Alpha-Rho
    {0x03A3, 0x03AB, 32},   // Greek Sigma-Upsilon with dialytika
    {0x0400, 0x040F, 80},   // Cyrillic Ie with grave .. Dzhe
    {0x0410, 0x042F, 32},   // Cyrillic A-Ya
    {0xFF21, 0xFF3A, 32},   // full-width A-Z
};

// Blocks where an upper-case unit is followed by its lower-case partner;
// parity says which of the two sits at the even unit.
struct PairRange {
  char16_t first;
  char16_t last;
  bool upperEven;
};

constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F, true},   // Latin Extended-A, A macron .. i ogonek
    {0x0132, 0x0137, true},   // IJ .. k cedilla
    {0x0139, 0x0148, false},  // L acute .. n caron
    {0x014A, 0x0177, true},   // Eng .. y circumflex
    {0x0179, 0x017E, false},  // Z acute .. z caron
    {0x0460, 0x0481, true},   // Cyrillic Omega .. Koppa
    {0x048A, 0x04BF, true},   // Cyrillic Short I with tail .. Abkhasian Che
    {0x04D0, 0x04FF, true},   // Cyrillic A with breve .. Ha with stroke
};

}  // namespace

wchar ToLower(wchar ch) {
  if (ch < 0x80) return (ch >= u'A' && ch <= u'Z') ? static_cast<wchar>(ch + 32) : ch;
  for (const OffsetRange& r : kOffsetRanges) {
    if (ch >= r.first && ch <= r.last) return static_cast<wchar>(ch + r.delta);
  }
  for (const PairRange& r : kPairRanges) {
    if (ch >= r.first && ch <= r.last) {
      const bool even = (ch % 2) == 0;
      return (even == r.upperEven) ? static_cast<wchar>(ch + 1) : ch;
    }
  }
  if (ch == 0x0178) return 0x00FF;  // Y with diaeresis
  return ch;
}

wchar ToUpper(wchar ch) {
  if (ch < 0x80) return (ch >= u'a' && ch <= u'z') ? static_cast<wchar>(ch - 32) : ch;
  for (const OffsetRange& r : kOffsetRanges) {
    const int lower = ch - r.delta;
    if (lower >= r.first && lower <= r.last) return static_cast<wchar>(lower);
  }
  for (const PairRange& r : kPairRanges) {
    if (ch >= r.first && ch <= r.last) {
      const bool even = (ch % 2) == 0;
      return (even != r.upperEven) ? static_cast<wchar>(ch - 1) : ch;
    }
  }
  if (ch == 0x00FF) return 0x0178;
  if (ch == 0x03C2) return 0x03A3;  // final sigma
  return ch;
}

char ToLower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }
char ToUpper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }

namespace {

template <typename CharT>
int CompareNoCaseT(const CharT* a, const CharT* b) {
  static const CharT empty = 0;
  if (a == nullptr) a = &empty;
  if (b == nullptr) b = &empty;
  using U = std::make_unsigned_t<CharT>;
  for (;; ++a, ++b) {
    const int ca = static_cast<U>(ToLower(*a));
    const int cb = static_cast<U>(ToLower(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

template <typename CharT>
bool IsBlank(CharT c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename CharT>
int64_t ParseInteger(const CharT* s, int64_t min, int64_t max) {
  if (s == nullptr) return 0;
  while (IsBlank(*s)) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') {
    negative = (*s == '-');
    ++s;
  }
  // Accumulate as a negative number so that the minimum fits.
  int64_t value = 0;
  bool saturated = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const int digit = static_cast<int>(*s - '0');
    if (!saturated) {
      if (value < (min + digit) / 10) {
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (saturated) return negative ? min : max;
  if (negative) return value;
  return (value < -max) ? max : -value;
}

template <typename CharT>
double ParseDouble(const CharT* s) {
  if (s == nullptr) return 0.0;
  while (IsBlank(*s)) ++s;
  // A number is plain ASCII: take the ASCII run and let strtod read it.
  std::string ascii;
  for (; *s != 0 && static_cast<std::make_unsigned_t<CharT>>(*s) < 0x80; ++s) {
    ascii.push_back(static_cast<char>(*s));
  }
  return std::strtod(ascii.c_str(), nullptr);
}

}  // namespace

int CompareNoCase(const wchar* a, const wchar* b) { return CompareNoCaseT(a, b); }
int CompareNoCase(const char* a, const char* b) { return CompareNoCaseT(a, b); }

int32_t ToInt32(const wchar* s) {
  return static_cast<int32_t>(ParseInteger(s, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}
int64_t ToInt64(const wchar* s) {
  return ParseInteger(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
double ToDouble(const wchar* s) { return ParseDouble(s); }
int32_t ToInt32(const char* s) {
  return static_cast<int32_t>(ParseInteger(s, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}
int64_t ToInt64(const char* s) {
  return ParseInteger(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
double ToDouble(const char* s) { return ParseDouble(s); }

}  // namespace ZQ::Text
