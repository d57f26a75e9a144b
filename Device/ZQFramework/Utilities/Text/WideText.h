// Text routines over the framework's own character types. Wide text is UTF-16
// in 16-bit units (ZQ::wchar); the C runtime's wide functions assume a 32-bit
// wchar_t here, so none of them is ever called on our text. The routines take
// both character types so that the string template has one spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ObjectBase/ZQChar.h"

namespace ZQ::Text {

// Characters before the terminator; 0 for null.
template <typename CharT>
inline size_t Length(const CharT* s) {
  if (s == nullptr) return 0;
  const CharT* p = s;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - s);
}

// Characters before the terminator, at most max (never reads past s + max).
template <typename CharT>
inline size_t LengthBounded(const CharT* s, size_t max) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

template <typename CharT>
inline bool Contains(const CharT* set, CharT ch) {
  if (set == nullptr || ch == 0) return false;
  for (; *set != 0; ++set) {
    if (*set == ch) return true;
  }
  return false;
}

// Leading characters of s that are in set (wcsspn).
template <typename CharT>
inline size_t Span(const CharT* s, const CharT* set) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0 && Contains(set, s[n])) ++n;
  return n;
}

// Leading characters of s that are not in set (wcscspn).
template <typename CharT>
inline size_t CSpan(const CharT* s, const CharT* set) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0 && !Contains(set, s[n])) ++n;
  return n;
}

// Ordinal comparison of code units (wcscmp); null counts as empty.
template <typename CharT>
inline int Compare(const CharT* a, const CharT* b) {
  static const CharT empty = 0;
  if (a == nullptr) a = &empty;
  if (b == nullptr) b = &empty;
  using U = std::make_unsigned_t<CharT>;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(static_cast<U>(*a)) - static_cast<int>(static_cast<U>(*b));
}

// Simple (one-to-one) case mapping of one UTF-16 unit: ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and the full-width Latin letters.
// Units outside those blocks, and surrogates, map to themselves.
wchar ToLower(wchar ch);
wchar ToUpper(wchar ch);
// Byte case mapping of the C locale: ASCII letters only.
char ToLower(char ch);
char ToUpper(char ch);

// Case-insensitive comparison by the lower-case mapping above (_wcsicmp).
int CompareNoCase(const wchar* a, const wchar* b);
int CompareNoCase(const char* a, const char* b);

// Decimal number parsing with the runtime's rules (_wtoi, _wtoi64, _atoi64,
// _wtof): leading blanks, an optional sign, digits up to the first other
// character; out-of-range integers saturate; no digits give 0. Null gives 0.
int32_t ToInt32(const wchar* s);
int64_t ToInt64(const wchar* s);
double ToDouble(const wchar* s);
int32_t ToInt32(const char* s);
int64_t ToInt64(const char* s);
double ToDouble(const char* s);

}  // namespace ZQ::Text
