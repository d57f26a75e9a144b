#include "System/RegistryKey.h"

#include <cstring>
#include <string>
#include <cstdint>
#include <vector>

#include "Utilities/Text/Utf8.h"

namespace ZQ {

namespace {

HKEY RootKey(int root) {
  switch (root) {
    case 0: return HKEY_CLASSES_ROOT;
    case 1: return HKEY_CURRENT_USER;
    case 2: return HKEY_LOCAL_MACHINE;
    case 3: return HKEY_USERS;
    default: return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  }
}

// Sub-key names are read into buffers of this many characters.
constexpr DWORD kNameBufferLength = 255;
// A value that keeps growing between the size query and the read is given up
// after this many reads.
constexpr int kValueReadAttempts = 8;

}  // namespace

RCPtr<LRegistryKey> LRegistryKey::Create(int root, const WString& path, bool view64) {
  return RCPtr<LRegistryKey>(new LRegistryKey(root, path, view64));
}

LRegistryKey::LRegistryKey(int root, const WString& path, bool view64) : root(root), path(path), view64(view64) {}

LRegistryKey::~LRegistryKey() {
  if (key != kClosed) RegCloseKey(key);
}

ZQRESULT LRegistryKey::Open() {
  MutexLock lock(mutex);
  if (key != kClosed) return 1;
  const HKEY rootKey = RootKey(root);
  if (rootKey == kClosed) return ZQ_E_FAIL;
  HKEY opened = nullptr;
  const REGSAM access = KEY_READ | (view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  if (RegOpenKeyExW(rootKey, path.GetString(), 0, access, &opened) != ERROR_SUCCESS) return ZQ_E_FAIL;
  key = opened;
  return ZQ_S_OK;
}

bool LRegistryKey::OpenForOperation(bool* wasOpen) {
  *wasOpen = key != kClosed;
  return *wasOpen || Open() == ZQ_S_OK;
}

void LRegistryKey::EndOperation(bool wasOpen) {
  if (!wasOpen && key != kClosed) {
    RegCloseKey(key);
    key = kClosed;
  }
}

ZQRESULT LRegistryKey::GetValue(const WString& name, Variant& value) {
  MutexLock lock(mutex);
  bool wasOpen;
  if (!OpenForOperation(&wasOpen)) return ZQ_E_FAIL;
  ZQRESULT result = ZQ_E_FAIL;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name.GetString(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data;
    for (int attempt = 0; attempt < kValueReadAttempts; ++attempt) {
      // Two spare bytes hold a terminator the stored text may lack.
      data.assign(size + sizeof(WCHAR), 0);
      DWORD read = size;
      const LSTATUS status = RegQueryValueExW(key, name.GetString(), nullptr, &type, data.data(), &read);
      if (status == ERROR_MORE_DATA) {
        // The value grew since the size query: ask again.
        if (RegQueryValueExW(key, name.GetString(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        continue;
      }
      if (status != ERROR_SUCCESS) break;
      if (read > size) read = size;
      if (type == REG_SZ) {
        const size_t units = read / sizeof(WCHAR);
        std::u16string text(units, u'\0');
        std::memcpy(text.data(), data.data(), units * sizeof(WCHAR));
        const size_t end = text.find(u'\0');
        if (end != std::u16string::npos) text.resize(end);
        value.SetString(Text::Utf16ToUtf8String(text.data(), text.size()).c_str());
      } else {
        value.SetBytes(data.data(), read);
      }
      result = ZQ_S_OK;
      break;
    }
  }
  EndOperation(wasOpen);
  return result;
}

ZQRESULT LRegistryKey::ReadSubKeyNames(WStringArray& names) {
  DWORD count = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS ||
      count > static_cast<DWORD>(INT32_MAX) || names.SetCount(static_cast<int>(count)) != static_cast<int>(count)) {
    return ZQ_E_FAIL;
  }
  for (DWORD index = 0; index < count; ++index) {
    WCHAR buffer[kNameBufferLength];
    DWORD length = kNameBufferLength;
    if (RegEnumKeyExW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
        length >= kNameBufferLength) {
      return ZQ_E_FAIL;
    }
    buffer[length] = 0;
    *names.GetAtPtr(static_cast<int>(index)) = WString(buffer);
  }
  return ZQ_S_OK;
}

ZQRESULT LRegistryKey::GetSubKeyNames(WStringArray& names) {
  MutexLock lock(mutex);
  bool wasOpen;
  if (!OpenForOperation(&wasOpen)) return ZQ_E_FAIL;
  const ZQRESULT result = ReadSubKeyNames(names);
  EndOperation(wasOpen);
  return result;
}

RCPtr<LRegistryKey> LRegistryKey::OpenSubKey(const WString& name) {
  MutexLock lock(mutex);
  bool wasOpen;
  if (!OpenForOperation(&wasOpen)) return nullptr;
  WStringArray names;
  const ZQRESULT result = ReadSubKeyNames(names);
  EndOperation(wasOpen);
  if (result < 0 || names.Find(name, true) < 0) return nullptr;
  WString subPath = path;
  subPath.Append(WString(u"\\")).Append(name);
  return Create(root, subPath, view64);
}

}  // namespace ZQ
