// The registry calls of user mode over the simulated machine's store.
#include <cstring>
#include <map>

#include "SimRegistry.h"
#include "Win32Internal.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

using Sim::Registry;
using Sim::RegStatus;
using Sim::RegView;

struct Key {
  std::string path;  // store path, view already applied
  REGSAM access;
};

struct KeyTable {
  std::mutex mutex;
  std::map<uintptr_t, Key> keys;
  uintptr_t next = 0x4000;
};

KeyTable& GetKeys() {
  static KeyTable* table = new KeyTable();
  return *table;
}

constexpr REGSAM kAllRights = KEY_ALL_ACCESS;

// Resolves a key handle: a predefined root or an open key.
bool Resolve(HKEY key, Key* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    *out = {std::string(Sim::kLocalMachine), kAllRights};
    return true;
  }
  if (key == HKEY_USERS) {
    *out = {std::string(Sim::kUsers), kAllRights};
    return true;
  }
  if (key == HKEY_CURRENT_USER) {
    *out = {std::string(Sim::kCurrentUser), kAllRights};
    return true;
  }
  if (key == HKEY_CLASSES_ROOT) {
    *out = {std::string(Sim::kClassesRoot), kAllRights};
    return true;
  }
  KeyTable& t = GetKeys();
  std::lock_guard lock(t.mutex);
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(key));
  if (it == t.keys.end()) return false;
  *out = it->second;
  return true;
}

HKEY InsertKey(Key key) {
  KeyTable& t = GetKeys();
  std::lock_guard lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.keys.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

RegView ViewOf(REGSAM sam) { return (sam & KEY_WOW64_32KEY) ? RegView::Wow32 : RegView::Native; }

LSTATUS ToError(RegStatus status) {
  switch (status) {
    case RegStatus::Ok:
      return ERROR_SUCCESS;
    case RegStatus::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case RegStatus::InvalidName:
      return ERROR_BAD_PATHNAME;
    case RegStatus::HasSubKeys:
      return ERROR_ACCESS_DENIED;
    case RegStatus::NoMoreItems:
      return ERROR_NO_MORE_ITEMS;
  }
  return ERROR_GEN_FAILURE;
}

// The full store path of a sub-key below an open key, in the view asked for.
// A single trailing '\' is accepted, as the platform does.
bool SubKeyPath(const Key& parent, std::string subKey, REGSAM sam, std::string* out) {
  if (!subKey.empty() && subKey.back() == '\\') subKey.pop_back();
  if (!subKey.empty() && subKey.front() == '\\') return false;
  *out = Registry::MapView(Registry::Join(parent.path, subKey), ViewOf(sam));
  return true;
}

// Where a key lives: HKEY_LOCAL_MACHINE is the machine service's store when
// the process uses one (kr_machine_link.h), everything else this process's.
namespace Store {

using KrMachine::RegOp;

bool Served(const std::string& path) {
  const std::string_view root = Sim::kLocalMachine;
  if (path.size() < root.size() || FoldCase(path.substr(0, root.size())) != FoldCase(std::string(root)) ||
      (path.size() > root.size() && path[root.size()] != '\\'))
    return false;
  return KrMachine::Remote();
}

// One request; the reader of its reply after the status (false: no answer).
bool Ask(RegOp op, const std::string& path, std::string_view name, uint32_t type, const void* data, size_t size,
         uint32_t index, std::vector<uint8_t>* reply) {
  KrMachine::Writer w;
  w.U32(uint32_t(op)).Text(path).Text(name).U32(type).Bytes(data, size).U32(index);
  return KrMachine::Call(KrMachine::kRegistry, w.Data(), reply);
}

RegStatus StatusOf(KrMachine::Reader& r) {
  uint32_t status = r.U32();
  return r.Ok() && status <= uint32_t(RegStatus::NoMoreItems) ? RegStatus(status) : RegStatus::NotFound;
}

bool KeyExists(const std::string& path) {
  if (!Served(path)) return Registry::Instance().KeyExists(path, RegView::Native);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::KeyExists, path, {}, 0, nullptr, 0, 0, &reply)) return false;
  KrMachine::Reader r(reply);
  return StatusOf(r) == RegStatus::Ok && r.Done();
}

RegStatus CreateKey(const std::string& path, bool* created) {
  if (!Served(path)) return Registry::Instance().CreateKey(path, RegView::Native, created);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::CreateKey, path, {}, 0, nullptr, 0, 0, &reply)) return RegStatus::NotFound;
  KrMachine::Reader r(reply);
  RegStatus status = StatusOf(r);
  *created = r.U32() != 0;
  return r.Done() ? status : RegStatus::NotFound;
}

RegStatus QueryValue(const std::string& path, const std::string& name, Sim::RegValue* value) {
  if (!Served(path)) return Registry::Instance().QueryValue(path, RegView::Native, name, value);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::QueryValue, path, name, 0, nullptr, 0, 0, &reply)) return RegStatus::NotFound;
  KrMachine::Reader r(reply);
  RegStatus status = StatusOf(r);
  value->type = r.U32();
  std::string_view data = r.Bytes();
  value->data.assign(data.begin(), data.end());
  return r.Done() ? status : RegStatus::NotFound;
}

RegStatus SetValue(const std::string& path, const std::string& name, uint32_t type, const void* data, size_t size) {
  if (!Served(path)) return Registry::Instance().SetValue(path, RegView::Native, name, type, data, size);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::SetValue, path, name, type, data, size, 0, &reply)) return RegStatus::NotFound;
  KrMachine::Reader r(reply);
  RegStatus status = StatusOf(r);
  return r.Done() ? status : RegStatus::NotFound;
}

RegStatus EnumSubKey(const std::string& path, DWORD index, std::string* name) {
  if (!Served(path)) return Registry::Instance().EnumSubKey(path, RegView::Native, index, name);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::EnumSubKey, path, {}, 0, nullptr, 0, index, &reply)) return RegStatus::NotFound;
  KrMachine::Reader r(reply);
  RegStatus status = StatusOf(r);
  *name = r.Text();
  return r.Done() ? status : RegStatus::NotFound;
}

RegStatus QueryKeyInfo(const std::string& path, Registry::KeyInfo* info) {
  if (!Served(path)) return Registry::Instance().QueryKeyInfo(path, RegView::Native, info);
  std::vector<uint8_t> reply;
  if (!Ask(RegOp::QueryKeyInfo, path, {}, 0, nullptr, 0, 0, &reply)) return RegStatus::NotFound;
  KrMachine::Reader r(reply);
  RegStatus status = StatusOf(r);
  info->subKeys = r.U64();
  info->values = r.U64();
  info->maxSubKeyLength = r.U64();
  info->maxValueNameLength = r.U64();
  info->maxValueSize = r.U64();
  return r.Done() ? status : RegStatus::NotFound;
}

}  // namespace Store

LSTATUS OpenKey(HKEY hKey, const std::string* subKey, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Key parent;
  if (!Resolve(hKey, &parent)) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!SubKeyPath(parent, subKey ? *subKey : std::string(), sam, &path)) return ERROR_BAD_PATHNAME;
  if (!Store::KeyExists(path)) return ERROR_FILE_NOT_FOUND;
  *result = InsertKey({path, sam & ~static_cast<REGSAM>(KEY_WOW64_RES)});
  return ERROR_SUCCESS;
}

LSTATUS CreateKey(HKEY hKey, const std::string* subKey, REGSAM sam, PHKEY result, LPDWORD disposition) {
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Key parent;
  if (!Resolve(hKey, &parent)) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!SubKeyPath(parent, *subKey, sam, &path)) return ERROR_BAD_PATHNAME;
  if (!Store::KeyExists(path) && !(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  bool created = false;
  RegStatus status = Store::CreateKey(path, &created);
  if (status != RegStatus::Ok) return ToError(status);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = InsertKey({path, sam & ~static_cast<REGSAM>(KEY_WOW64_RES)});
  return ERROR_SUCCESS;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<uint8_t> Utf16BytesToUtf8(const std::vector<uint8_t>& data) {
  std::u16string s(data.size() / 2, u'\0');
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  std::string text = Sim::Utf16ToUtf8(s);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Utf8ToUtf16Bytes(const BYTE* data, size_t size) {
  std::u16string s = Sim::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint8_t> out(s.size() * 2);
  for (size_t k = 0; k < s.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(s[k] & 0xFF);
    out[2 * k + 1] = static_cast<uint8_t>(s[k] >> 8);
  }
  return out;
}

LSTATUS QueryValue(HKEY hKey, const std::string& name, LPDWORD type, LPBYTE data, LPDWORD size, bool narrow) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Key key;
  if (!Resolve(hKey, &key)) return ERROR_INVALID_HANDLE;
  if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Sim::RegValue value;
  RegStatus status = Store::QueryValue(key.path, name, &value);
  if (status == RegStatus::NotFound && !Store::KeyExists(key.path)) return ERROR_KEY_DELETED;
  if (status != RegStatus::Ok) return ToError(status);
  if (narrow && IsStringType(value.type)) value.data = Utf16BytesToUtf8(value.data);
  if (type) *type = value.type;
  DWORD needed = static_cast<DWORD>(value.data.size());
  if (!size) return ERROR_SUCCESS;
  if (data) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, value.data.data(), needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY hKey, const std::string& name, DWORD type, const BYTE* data, DWORD size, bool narrow) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  Key key;
  if (!Resolve(hKey, &key)) return ERROR_INVALID_HANDLE;
  if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<uint8_t> bytes;
  if (narrow && IsStringType(type))
    bytes = Utf8ToUtf16Bytes(data, size);
  else if (size)
    bytes.assign(data, data + size);
  RegStatus status = Store::SetValue(key.path, name, type, bytes.data(), bytes.size());
  if (status == RegStatus::NotFound) return ERROR_KEY_DELETED;
  return ToError(status);
}

// Enumerates the index-th sub-key's name into buffer (units of Char).
template <class Char>
LSTATUS EnumKey(HKEY hKey, DWORD index, Char* name, LPDWORD length) {
  if (!name || !length) return ERROR_INVALID_PARAMETER;
  Key key;
  if (!Resolve(hKey, &key)) return ERROR_INVALID_HANDLE;
  if (!(key.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::string utf8;
  RegStatus status = Store::EnumSubKey(key.path, index, &utf8);
  if (status == RegStatus::NotFound) return ERROR_KEY_DELETED;
  if (status != RegStatus::Ok) return ToError(status);
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1)
    text = utf8;
  else
    text = Sim::Utf8ToUtf16(utf8);
  if (text.size() + 1 > *length) return ERROR_MORE_DATA;
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = 0;
  *length = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Keys have no class here: an empty one is reported.
template <class Char>
LSTATUS QueryInfo(HKEY hKey, Char* keyClass, LPDWORD classLength, LPDWORD subKeys, LPDWORD maxSubKey,
                  LPDWORD maxClass, LPDWORD values, LPDWORD maxValueName, LPDWORD maxValue,
                  LPDWORD securityDescriptor, PFILETIME lastWrite) {
  if (keyClass && classLength && *classLength) *keyClass = 0;
  if (classLength) *classLength = 0;
  Key key;
  if (!Resolve(hKey, &key)) return ERROR_INVALID_HANDLE;
  if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Registry::KeyInfo info;
  RegStatus status = Store::QueryKeyInfo(key.path, &info);
  if (status == RegStatus::NotFound) return ERROR_KEY_DELETED;
  if (status != RegStatus::Ok) return ToError(status);
  auto put = [](LPDWORD out, size_t v) {
    if (out) *out = static_cast<DWORD>(v);
  };
  put(subKeys, info.subKeys);
  put(maxSubKey, info.maxSubKeyLength);
  put(maxClass, 0);
  put(values, info.values);
  put(maxValueName, info.maxValueNameLength);
  put(maxValue, info.maxValueSize);
  put(securityDescriptor, 0);
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

std::string NameOrEmpty(LPCSTR s) { return s ? std::string(s) : std::string(); }
std::string NameOrEmpty(LPCWSTR s) { return s ? Narrow(s) : std::string(); }

}  // namespace

}  // namespace KrWin32

using namespace KrWin32;

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  std::string sub = NameOrEmpty(lpSubKey);
  return OpenKey(hKey, &sub, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  std::string sub = NameOrEmpty(lpSubKey);
  return OpenKey(hKey, &sub, samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved, (void)lpClass, (void)dwOptions, (void)lpSecurityAttributes;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::string sub = lpSubKey;
  return CreateKey(hKey, &sub, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved, (void)lpClass, (void)dwOptions, (void)lpSecurityAttributes;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::string sub = Narrow(lpSubKey);
  return CreateKey(hKey, &sub, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  (void)lpReserved;
  return QueryValue(hKey, NameOrEmpty(lpValueName), lpType, lpData, lpcbData, true);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  (void)lpReserved;
  return QueryValue(hKey, NameOrEmpty(lpValueName), lpType, lpData, lpcbData, false);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  (void)Reserved;
  return SetValue(hKey, NameOrEmpty(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  (void)Reserved;
  return SetValue(hKey, NameOrEmpty(lpValueName), dwType, lpData, cbData, false);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  (void)lpReserved, (void)lpClass, (void)lpcchClass;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return EnumKey(hKey, dwIndex, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  (void)lpReserved, (void)lpClass, (void)lpcchClass;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return EnumKey(hKey, dwIndex, reinterpret_cast<char16_t*>(lpName), lpcchName);
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                   lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                   lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  KeyTable& t = GetKeys();
  std::lock_guard lock(t.mutex);
  return t.keys.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
