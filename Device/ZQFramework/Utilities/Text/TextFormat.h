// printf-style composition with the platform's format rules, for 16-bit wide
// text and for 8-bit text:
//  - %s and %c take text of the format's own width, %S and %C the other width;
//    h forces 8-bit and l or w forces wide (%hs, %ls, %ws, %hc, %lc).
//    Text of the other width is converted as UTF-8.
//  - widths and precisions above 2^20 are taken as 2^20.
//  - integer sizes: none 32-bit, h 16-bit, hh 8-bit, l 32-bit (the platform's
//    long), ll, I64 and j 64-bit, I32 32-bit, I, z and t pointer-sized.
//  - %d %i %u %o %x %X, %f %F %e %E %g %G %a %A (L: long double), %p as 16
//    upper-case hex digits, %% a percent sign. A %n writes nothing. A
//    conversion the rules do not know is copied as it stands.
// Flags - + blank # 0, width and precision (digits or *) as in C.
//
// The result never overflows: at most count - 1 units are written, always
// followed by a terminator (count must be at least 1). The return value is
// the length the whole text would have, so a result of count or more means
// the text was cut.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ObjectBase/ZQChar.h"

namespace ZQ::Text {

size_t VFormat(wchar* dst, size_t count, const wchar* format, va_list args);
size_t VFormat(char* dst, size_t count, const char* format, va_list args);
size_t Format(wchar* dst, size_t count, const wchar* format, ...);
size_t Format(char* dst, size_t count, const char* format, ...);

}  // namespace ZQ::Text
