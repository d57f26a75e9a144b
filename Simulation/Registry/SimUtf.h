// UTF-8 <-> UTF-16 conversion for the simulated machine's stand-ins (8-bit
// text is UTF-8 everywhere, wide text UTF-16). Malformed input (a bad UTF-8
// sequence, an unpaired surrogate) becomes U+FFFD; nothing is dropped
// silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Sim {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Number of UTF-16 units the UTF-8 text converts to.
size_t Utf16Length(std::string_view utf8);
// Length of a zero-terminated UTF-16 string.
inline size_t Utf16StrLen(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace Sim
