// Character types of the framework. Wide text is UTF-16 in 16-bit units on
// every platform; where the framework's types name the wide character,
// ZQ::wchar stands in (the platform's WCHAR), so StringT<wchar, char> is the
// everyday wide string and StringT<char, wchar> the 8-bit (UTF-8) one.
#pragma once

#include <cstdint>

namespace ZQ {

using wchar = char16_t;
static_assert(sizeof(wchar) == 2, "wide text is UTF-16");

template <typename CharT, typename OtherT>
class StringT;

// The wide string (UTF-16) and the 8-bit string (UTF-8).
using WString = StringT<wchar, char>;
using AString = StringT<char, wchar>;

}  // namespace ZQ
