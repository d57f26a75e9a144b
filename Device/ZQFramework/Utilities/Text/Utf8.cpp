#include "Utilities/Text/Utf8.h"

#include <cstdint>

namespace ZQ::Text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kHighFirst = 0xD800, kHighLast = 0xDBFF;
constexpr char32_t kLowFirst = 0xDC00, kLowLast = 0xDFFF;

// Trailing bytes announced by a lead byte; 0xF8 and above announce 4 or 5,
// which no legal sequence has.
inline int TrailingBytes(unsigned char lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

inline bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

inline bool IsLegalSequence(const unsigned char* s, size_t length);

}  // namespace

bool IsLegalUtf8(const unsigned char* s, size_t length) {
  if (s == nullptr) return false;
  return IsLegalSequence(s, length);
}

namespace {

inline bool IsLegalSequence(const unsigned char* s, size_t length) {
  if (length < 1 || length > 4) return false;
  const unsigned char lead = s[0];
  if (length == 1) return lead < 0x80;
  if (lead < 0xC2 || lead > 0xF4) return false;
  if (static_cast<size_t>(TrailingBytes(lead)) + 1 != length) return false;
  // The second byte: its range depends on the lead (no overlong forms, no
  // surrogates, nothing above U+10FFFF), and it is always a continuation.
  const unsigned char second = s[1];
  unsigned char low = 0x80, high = 0xBF;
  switch (lead) {
    case 0xE0: low = 0xA0; break;
    case 0xED: high = 0x9F; break;
    case 0xF0: low = 0x90; break;
    case 0xF4: high = 0x8F; break;
    default: break;
  }
  if (second < low || second > high) return false;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(s[i])) return false;
  }
  return true;
}

}  // namespace

ConversionResult Utf16ToUtf8(const wchar* src, size_t srcLen, char* dst, size_t dstCap,
                             ConversionCount* count) {
  ConversionResult result = ConversionResult::Ok;
  size_t i = 0, o = 0;
  if (src == nullptr) srcLen = 0;
  if (dst == nullptr) dstCap = 0;
  while (i < srcLen) {
    char32_t ch = src[i];
    if (ch < 0x80) {
      // A run of ASCII, as far as source and room go.
      const size_t room = dstCap - o < srcLen - i ? dstCap - o : srcLen - i;
      if (room == 0) {
        result = ConversionResult::TargetExhausted;
        break;
      }
      size_t k = 0;
      do {
        dst[o + k] = static_cast<char>(src[i + k]);
        ++k;
      } while (k < room && src[i + k] < 0x80);
      i += k;
      o += k;
      continue;
    }
    size_t used = 1;
    if (ch >= kHighFirst && ch <= kHighLast) {
      if (i + 1 >= srcLen) {
        result = ConversionResult::SourceExhausted;  // the pair's end is missing
        break;
      }
      const char32_t next = src[i + 1];
      if (next >= kLowFirst && next <= kLowLast) {
        ch = ((ch - kHighFirst) << 10) + (next - kLowFirst) + 0x10000;
        used = 2;
      }
      // Otherwise an unpaired high surrogate, written as it stands.
    }
    size_t bytes;
    if (ch < 0x80) {
      bytes = 1;
    } else if (ch < 0x800) {
      bytes = 2;
    } else if (ch < 0x10000) {
      bytes = 3;
    } else {
      bytes = 4;
    }
    if (dstCap - o < bytes) {
      result = ConversionResult::TargetExhausted;
      break;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(dst + o);
    switch (bytes) {
      case 1:
        out[0] = static_cast<unsigned char>(ch);
        break;
      case 2:
        out[0] = static_cast<unsigned char>(0xC0 | (ch >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        break;
      case 3:
        out[0] = static_cast<unsigned char>(0xE0 | (ch >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        break;
      default:
        out[0] = static_cast<unsigned char>(0xF0 | (ch >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((ch >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        break;
    }
    o += bytes;
    i += used;
  }
  if (count != nullptr) {
    count->read = i;
    count->written = o;
  }
  return result;
}

ConversionResult Utf8ToUtf16(const char* src, size_t srcLen, wchar* dst, size_t dstCap,
                             ConversionCount* count) {
  ConversionResult result = ConversionResult::Ok;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0, o = 0;
  if (s == nullptr) srcLen = 0;
  if (dst == nullptr) dstCap = 0;
  while (i < srcLen) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      // A run of ASCII, as far as source and room go.
      const size_t room = dstCap - o < srcLen - i ? dstCap - o : srcLen - i;
      if (room == 0) {
        result = ConversionResult::TargetExhausted;
        break;
      }
      size_t k = 0;
      do {
        dst[o + k] = s[i + k];
        ++k;
      } while (k < room && s[i + k] < 0x80);
      i += k;
      o += k;
      continue;
    }
    const size_t extra = static_cast<size_t>(TrailingBytes(lead));
    if (extra >= srcLen - i) {
      result = ConversionResult::SourceExhausted;
      break;
    }
    if (!IsLegalSequence(s + i, extra + 1)) {
      result = ConversionResult::SourceIllegal;
      break;
    }
    char32_t ch = lead & (0x7F >> (extra + 1));
    for (size_t k = 1; k <= extra; ++k) ch = (ch << 6) | (s[i + k] & 0x3F);
    if ((ch >= kHighFirst && ch <= kLowLast) || ch > kMaxCodePoint) ch = kReplacement;
    const size_t units = ch >= 0x10000 ? 2 : 1;
    if (dstCap - o < units) {
      result = ConversionResult::TargetExhausted;
      break;
    }
    if (units == 1) {
      dst[o++] = static_cast<wchar>(ch);
    } else {
      ch -= 0x10000;
      dst[o++] = static_cast<wchar>(kHighFirst + (ch >> 10));
      dst[o++] = static_cast<wchar>(kLowFirst + (ch & 0x3FF));
    }
    i += extra + 1;
  }
  if (count != nullptr) {
    count->read = i;
    count->written = o;
  }
  return result;
}

std::u16string Utf8ToUtf16String(const char* src, size_t srcLen, ConversionResult* result) {
  std::u16string out(srcLen, u'\0');
  ConversionCount count;
  const ConversionResult r = Utf8ToUtf16(src, srcLen, out.data(), out.size(), &count);
  out.resize(count.written);
  if (result != nullptr) *result = r;
  return out;
}

std::string Utf16ToUtf8String(const wchar* src, size_t srcLen, ConversionResult* result) {
  std::string out(srcLen * 3, '\0');
  ConversionCount count;
  const ConversionResult r = Utf16ToUtf8(src, srcLen, out.data(), out.size(), &count);
  out.resize(count.written);
  if (result != nullptr) *result = r;
  return out;
}

}  // namespace ZQ::Text
