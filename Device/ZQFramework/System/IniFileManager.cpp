#include "System/IniFileManager.h"

#include <string>
#include <vector>

using ZQ::AString;
using ZQ::WString;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_S_OK;
using ZQ::ZQRESULT;

namespace {

bool IsSeparator(ZQ::wchar c) { return c == u'\\' || c == u'/'; }

// "C:\..." or "\..." (and their '/' forms).
bool IsAbsolute(const WString& path) {
  const ZQ::wchar* p = path.GetString();
  if (IsSeparator(p[0])) return true;
  return ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' && IsSeparator(p[2]);
}

// The folder of the running program.
WString ProgramFolder() {
  std::vector<WCHAR> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return WString();
    if (n < buffer.size()) break;
    if (buffer.size() >= 32768) return WString();
    buffer.resize(buffer.size() * 2);
  }
  WString path(buffer.data());
  int32_t end = path.GetLength();
  while (end > 0 && !IsSeparator(path.GetString()[end - 1])) --end;
  return path.Left(end);
}

template <class F>
bool Resolve(HMODULE module, const char* name, F& entry) {
  entry = reinterpret_cast<F>(GetProcAddress(module, name));
  return entry != nullptr;
}

std::string Text(const WString& s) { return AString(s).GetString(); }

}  // namespace

ZQRESULT CIniFileManagerProxy::Load(const WString& folder) {
  if (module) return 1;
  // Only a library beside the program or in a folder named in full is
  // loaded, never one found along the search path.
  WString path = folder.IsEmpty() ? ProgramFolder() : folder;
  if (path.IsEmpty() || !IsAbsolute(path)) return ZQ_E_FAIL;
  if (!IsSeparator(path.GetString()[path.GetLength() - 1])) path.Append(WString(u"\\"));
  path.Append(WString(u"Brindle.dll"));
  module = LoadLibraryW(path.GetString());
  if (!module) return ZQ_E_FAIL;
  const bool complete =
      Resolve(module, "OpenIniFile", openIniFile) && Resolve(module, "WriteIniFile", writeIniFile) &&
      Resolve(module, "CloseIniFile", closeIniFile) && Resolve(module, "DoesNodeExist", doesNodeExist) &&
      Resolve(module, "GetIniValueInt", getIniValueInt) && Resolve(module, "SetIniValueInt", setIniValueInt) &&
      Resolve(module, "GetIniValueStr", getIniValueStr) && Resolve(module, "SetIniValueStr", setIniValueStr) &&
      Resolve(module, "GetKeyCount", getKeyCount) && Resolve(module, "GetKeyNameAt", getKeyNameAt) &&
      Resolve(module, "GetArrayCount", getArrayCount) && Resolve(module, "SetArrayCount", setArrayCount) &&
      Resolve(module, "GetArrayItemAt", getArrayItemAt) && Resolve(module, "SetArrayItemAt", setArrayItemAt) &&
      Resolve(module, "RemoveArrayItemAt", removeArrayItemAt);
  if (!complete) {
    FreeLibrary(module);
    Forget();
    return ZQ_E_FAIL;
  }
  return ZQ_S_OK;
}

ZQRESULT CIniFileManagerProxy::Unload() {
  if (!module) return 1;
  const BOOL freed = FreeLibrary(module);
  Forget();
  return freed ? ZQ_S_OK : ZQ_E_FAIL;
}

void CIniFileManagerProxy::Forget() {
  module = nullptr;
  openIniFile = nullptr;
  writeIniFile = nullptr;
  closeIniFile = nullptr;
  doesNodeExist = nullptr;
  getIniValueInt = nullptr;
  setIniValueInt = nullptr;
  getIniValueStr = nullptr;
  setIniValueStr = nullptr;
  getKeyCount = nullptr;
  getKeyNameAt = nullptr;
  getArrayCount = nullptr;
  setArrayCount = nullptr;
  getArrayItemAt = nullptr;
  setArrayItemAt = nullptr;
  removeArrayItemAt = nullptr;
}

template <class Fetch>
ZQRESULT CIniFileManagerProxy::FetchText(Fetch fetch, WString& out) {
  std::vector<char> buffer(kFirstBufferSize);
  ULONG size = kFirstBufferSize;
  LONG result = fetch(buffer.data(), &size);
  if (result == BRINDLE_E_BUFFER_TOO_SMALL) {
    if (size == 0 || size > kMaxBufferSize) return ZQ_E_FAIL;
    buffer.assign(size, 0);
    result = fetch(buffer.data(), &size);
  }
  if (result == BRINDLE_OK) {
    // The text ends at its terminator, and never beyond the buffer.
    size_t length = 0;
    while (length < buffer.size() && buffer[length] != 0) ++length;
    out = WString(AString(std::string(buffer.data(), length).c_str()));
  }
  return result;
}

ZQRESULT CIniFileManagerProxy::FetchCount(LONG (*fetch)(ULONG, const char*, ULONG*), ULONG file,
                                          const WString& name, ULONG& count) {
  count = 0;
  if (!module) return ZQ_E_FAIL;
  ULONG read = 0;
  const LONG result = fetch(file, Text(name).c_str(), &read);
  if (result >= 0) count = read;
  return result;
}

ZQRESULT CIniFileManagerProxy::OpenIniFile(const WString& path, const WString& settingsVersion,
                                           const WString& applicationName, ULONG& file) {
  file = 0;
  if (!module) return ZQ_E_FAIL;
  file = openIniFile(Text(path).c_str(), Text(settingsVersion).c_str(), Text(applicationName).c_str());
  return file != 0 ? ZQ_S_OK : ZQ_E_FAIL;
}

ZQRESULT CIniFileManagerProxy::WriteIniFile(ULONG file) { return module ? writeIniFile(file) : ZQ_E_FAIL; }

ZQRESULT CIniFileManagerProxy::CloseIniFile(ULONG file) { return module ? closeIniFile(file) : ZQ_E_FAIL; }

bool CIniFileManagerProxy::DoesNodeExist(ULONG file, const WString& node) {
  return module && doesNodeExist(file, Text(node).c_str()) == 1;
}

ZQRESULT CIniFileManagerProxy::GetIniValueInt(ULONG file, const WString& key, LONG defaultValue, LONG& value) {
  value = defaultValue;
  if (!module) return ZQ_E_FAIL;
  LONG read = defaultValue;
  const LONG result = getIniValueInt(file, Text(key).c_str(), defaultValue, &read);
  if (result >= 0) value = read;
  return result;
}

ZQRESULT CIniFileManagerProxy::SetIniValueInt(ULONG file, const WString& key, LONG value) {
  return module ? setIniValueInt(file, Text(key).c_str(), value) : ZQ_E_FAIL;
}

ZQRESULT CIniFileManagerProxy::GetIniValueStr(ULONG file, const WString& key, const WString& defaultValue,
                                              WString& value) {
  value = defaultValue;
  if (!module) return ZQ_E_FAIL;
  const std::string k = Text(key);
  const std::string d = Text(defaultValue);
  return FetchText([&](char* b, ULONG* s) { return getIniValueStr(file, k.c_str(), d.c_str(), b, s); }, value);
}

ZQRESULT CIniFileManagerProxy::SetIniValueStr(ULONG file, const WString& key, const WString& value) {
  return module ? setIniValueStr(file, Text(key).c_str(), Text(value).c_str()) : ZQ_E_FAIL;
}

ZQRESULT CIniFileManagerProxy::GetKeyCount(ULONG file, const WString& node, ULONG& count) {
  return FetchCount(getKeyCount, file, node, count);
}

ZQRESULT CIniFileManagerProxy::GetKeyNameAt(ULONG file, const WString& node, ULONG index, WString& name) {
  name = WString();
  if (!module) return ZQ_E_FAIL;
  const std::string n = Text(node);
  return FetchText([&](char* b, ULONG* s) { return getKeyNameAt(file, n.c_str(), index, b, s); }, name);
}

ZQRESULT CIniFileManagerProxy::GetArrayCount(ULONG file, const WString& array, ULONG& count) {
  return FetchCount(getArrayCount, file, array, count);
}

ZQRESULT CIniFileManagerProxy::SetArrayCount(ULONG file, const WString& array, ULONG count) {
  return module ? setArrayCount(file, Text(array).c_str(), count) : ZQ_E_FAIL;
}

ZQRESULT CIniFileManagerProxy::GetArrayItemAt(ULONG file, const WString& array, ULONG index, WString& value) {
  value = WString();
  if (!module) return ZQ_E_FAIL;
  const std::string a = Text(array);
  return FetchText([&](char* b, ULONG* s) { return getArrayItemAt(file, a.c_str(), index, b, s); }, value);
}

ZQRESULT CIniFileManagerProxy::SetArrayItemAt(ULONG file, const WString& array, ULONG index, const WString& value) {
  return module ? setArrayItemAt(file, Text(array).c_str(), index, Text(value).c_str()) : ZQ_E_FAIL;
}

ZQRESULT CIniFileManagerProxy::RemoveArrayItemAt(ULONG file, const WString& array, ULONG index) {
  return module ? removeArrayItemAt(file, Text(array).c_str(), index) : ZQ_E_FAIL;
}
