// Result codes of the framework. A ZQRESULT carries the values of the
// platform's HRESULTs: zero or more is success, negative is failure.
#pragma once

#include <cstdint>
#include <string>

namespace ZQ {

using ZQRESULT = int32_t;

inline constexpr ZQRESULT ZQ_S_OK = 0;
inline constexpr ZQRESULT ZQ_S_FALSE = 1;
inline constexpr ZQRESULT ZQ_E_FAIL = static_cast<ZQRESULT>(0x80004005u);
inline constexpr ZQRESULT ZQ_E_INVALIDARG = static_cast<ZQRESULT>(0x80070057u);
inline constexpr ZQRESULT ZQ_E_NOTIMPL = static_cast<ZQRESULT>(0x80004001u);
inline constexpr ZQRESULT ZQ_E_OUTOFMEMORY = static_cast<ZQRESULT>(0x8007000Eu);

inline constexpr bool ZQ_SUCCEEDED(ZQRESULT r) { return r >= 0; }
inline constexpr bool ZQ_FAILED(ZQRESULT r) { return r < 0; }

// "ZQRESULT = " and the code in upper-case hexadecimal, no prefix, no
// leading zeros; a negative code is written as its 32-bit two's complement.
std::string ResultToString(ZQRESULT result);

}  // namespace ZQ
