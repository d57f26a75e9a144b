// A stand-in ini library for the proxy's tests: its text functions answer
// by key name, so a test can make the library ask for any buffer size or
// hand back text without a terminator, and it counts the calls.
//   "small:<text>"   <text>, fits the first buffer
//   "grow:<n>"       -2 asking for n bytes, then n - 1 'x' and the terminator
//   "regrow:<n>"     -2 asking for n bytes every time
//   "unterminated"   0 with the whole buffer filled with 'u', no terminator
// Built without RemoveArrayItemAt when KR_FAKE_PARTIAL is defined.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Brindle.h"

namespace {
int g_textCalls = 0;

LONG Answer(const char* key, char* buffer, ULONG* size) {
  ++g_textCalls;
  const std::string k = key ? key : "";
  auto starts = [&](const char* p) { return k.rfind(p, 0) == 0; };
  if (starts("small:")) {
    const std::string text = k.substr(6);
    if (*size < text.size() + 1) return BRINDLE_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<ULONG>(text.size() + 1);
    return BRINDLE_OK;
  }
  if (starts("grow:") || starts("regrow:")) {
    const ULONG needed = static_cast<ULONG>(std::strtoul(k.c_str() + k.find(':') + 1, nullptr, 10));
    if (starts("regrow:") || *size < needed) {
      *size = needed;
      return BRINDLE_E_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 'x', needed - 1);
    buffer[needed - 1] = 0;
    return BRINDLE_OK;
  }
  if (k == "unterminated") {
    std::memset(buffer, 'u', *size);
    return BRINDLE_OK;
  }
  return BRINDLE_NOT_FOUND;
}
}  // namespace

extern "C" {
BRINDLE_API int FakeTextCalls() { return g_textCalls; }
BRINDLE_API ULONG OpenIniFile(const char*, const char*, const char*) { return 7; }
BRINDLE_API LONG WriteIniFile(ULONG) { return 0; }
BRINDLE_API LONG CloseIniFile(ULONG) { return 0; }
BRINDLE_API LONG DoesNodeExist(ULONG, const char*) { return 1; }
BRINDLE_API LONG GetIniValueInt(ULONG, const char*, LONG d, LONG* v) {
  *v = d;
  return BRINDLE_NOT_FOUND;
}
BRINDLE_API LONG SetIniValueInt(ULONG, const char*, LONG) { return 0; }
BRINDLE_API LONG GetIniValueStr(ULONG, const char* key, const char*, char* buffer, ULONG* size) {
  return Answer(key, buffer, size);
}
BRINDLE_API LONG SetIniValueStr(ULONG, const char*, const char*) { return 0; }
BRINDLE_API LONG GetKeyCount(ULONG, const char*, ULONG* count) {
  *count = 3;
  return 0;
}
BRINDLE_API LONG GetKeyNameAt(ULONG, const char* node, ULONG, char* buffer, ULONG* size) {
  return Answer(node, buffer, size);
}
BRINDLE_API LONG GetArrayCount(ULONG, const char*, ULONG* count) {
  *count = 2;
  return 0;
}
BRINDLE_API LONG SetArrayCount(ULONG, const char*, ULONG) { return 0; }
BRINDLE_API LONG GetArrayItemAt(ULONG, const char* array, ULONG, char* buffer, ULONG* size) {
  return Answer(array, buffer, size);
}
BRINDLE_API LONG SetArrayItemAt(ULONG, const char*, ULONG, const char*) { return 0; }
#ifndef KR_FAKE_PARTIAL
BRINDLE_API LONG RemoveArrayItemAt(ULONG, const char*, ULONG) { return 0; }
#endif
}
