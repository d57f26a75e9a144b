// UTF-16 <-> UTF-8 conversion, lenient: unpaired surrogates in UTF-16 are
// written as three-byte sequences, except a high surrogate as the source's
// last unit, which stops the conversion (SourceExhausted). In UTF-8, a
// sequence cut short by the end of the source or an illegal sequence stops
// the conversion; the legality test checks the range of every continuation
// byte, so an encoded surrogate (ED A0-BF ..) or a code point above U+10FFFF
// (F4 90-BF .., F5 and above) is illegal and stops it too (SourceIllegal),
// and the string conversions report E_FAIL. The converters never read past
// srcLen or write past dstCap.
#pragma once

#include <cstddef>
#include <string>

#include "ObjectBase/ZQChar.h"

namespace ZQ::Text {

enum class ConversionResult {
  Ok,               // the whole source was converted
  SourceExhausted,  // the source ends inside a character (stopped before it)
  TargetExhausted,  // no room for the next character (stopped before it)
  SourceIllegal,    // an illegal UTF-8 sequence (stopped before it)
};

struct ConversionCount {
  size_t read = 0;     // source units consumed
  size_t written = 0;  // destination units written
};

ConversionResult Utf16ToUtf8(const wchar* src, size_t srcLen, char* dst, size_t dstCap,
                             ConversionCount* count);
ConversionResult Utf8ToUtf16(const char* src, size_t srcLen, wchar* dst, size_t dstCap,
                             ConversionCount* count);

// Whether the length bytes at s form one legal UTF-8 sequence (length 1-4).
bool IsLegalUtf8(const unsigned char* s, size_t length);

// The converted beginning of the text, as a standard string (helpers for
// code that needs no framework string).
std::u16string Utf8ToUtf16String(const char* src, size_t srcLen, ConversionResult* result = nullptr);
std::string Utf16ToUtf8String(const wchar* src, size_t srcLen, ConversionResult* result = nullptr);

}  // namespace ZQ::Text
