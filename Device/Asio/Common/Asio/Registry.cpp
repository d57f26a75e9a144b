// The registry values the ASIO driver reads (it writes none), and the
// process-wide caches filled from them.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "AsioMultiDevice.h"

namespace Vantor {

namespace {

#if INTPTR_MAX == INT64_MAX
constexpr REGSAM kNativeView = KEY_WOW64_64KEY;
#else
constexpr REGSAM kNativeView = KEY_WOW64_32KEY;
#endif

// A string value of at most kPathSize - 1 bytes with its terminator; a
// longer value, or one that fills all kPathSize bytes, counts as missing.
bool ReadString(HKEY key, const char* name, char* out) {
  DWORD type = 0;
  DWORD size = kPathSize;
  LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
  if (status != ERROR_SUCCESS || size >= kPathSize) {
    out[0] = 0;
    return false;
  }
  out[size] = 0;
  return true;
}

// folder + "\" + file from the driver key in the given view, or "".
std::string JoinedPath(REGSAM view, const char* fileValue) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return "";
  char folder[kPathSize + 1];
  char file[kPathSize + 1];
  bool ok = ReadString(key, "SoftwarePath", folder) && ReadString(key, fileValue, file);
  RegCloseKey(key);
  if (!ok) return "";
  std::string path = std::string(folder) + "\\" + file;
  if (path.size() + 1 > kPathSize) return "";
  return path;
}

// A value computed once per process; an empty result is not kept.
class Cache {
 public:
  template <typename Compute>
  std::string Get(Compute compute) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_.empty()) value_ = compute();
    return value_;
  }

 private:
  std::mutex mutex_;
  std::string value_;
};

Cache& LibraryPathCache() {
  static Cache cache;
  return cache;
}
Cache& ControlPanelCache() {
  static Cache cache;
  return cache;
}
Cache& DriverNameCache() {
  static Cache cache;
  return cache;
}

bool CopyOut(const std::string& value, char* out, ULONG size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (value.empty() || value.size() + 1 > size) return false;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

// The folder of this module, with its trailing "\".
std::string ModuleFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ModuleFolder), &self))
    return "";
  char path[kPathSize];
  DWORD n = GetModuleFileNameA(self, path, kPathSize);
  if (n == 0 || n >= kPathSize) return "";
  std::string file(path, n);
  size_t slash = file.rfind('\\');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

bool GetInterfaceLibraryPath(char* path, ULONG size) {
  return CopyOut(LibraryPathCache().Get([] { return JoinedPath(kNativeView, "DeviceInterfaceLib"); }), path, size);
}

bool GetControlPanelPath(char* path, ULONG size) {
  return CopyOut(ControlPanelCache().Get([] { return JoinedPath(KEY_WOW64_32KEY, "ControlPanelApp"); }), path,
                 size);
}

bool GetClientLibraryPath(char* path, ULONG size) {
  if (GetInterfaceLibraryPath(path, size)) return true;
  std::string folder = ModuleFolder();
  if (folder.empty()) return false;
  return CopyOut(folder + "Ferrant.dll", path, size);
}

void GetDriverNameText(char* name, ULONG size) {
  std::string text = DriverNameCache().Get([] {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
      return std::string();
    char value[kPathSize + 1];
    bool ok = ReadString(key, "DriverName", value);
    RegCloseKey(key);
    if (!ok || !value[0]) return std::string();
    std::string result = std::string(value) + " ASIO";
    if (result.size() > 31) result.resize(31);
    return result;
  });
  if (!name || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(name, text.data(), n);
  name[n] = 0;
}

namespace {
void AppendHex(std::string& out, const uint8_t* bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
}
}  // namespace

HKEY OpenInstanceKey(const uint8_t* record) {
  std::string path = kDriverKey;
  path += '\\';
  AppendHex(path, record);
  path += "\\Instances\\";
  AppendHex(path, record + 152);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

LONG ReadLastPath(const uint8_t* record, char* path) {
  path[0] = 0;
  HKEY key = OpenInstanceKey(record);
  if (!key) return ERROR_FILE_NOT_FOUND;
  // One byte more than the path may hold, so that a value filling all 260
  // bytes is seen and refused.
  char value[kPathSize + 1];
  DWORD type = 0;
  DWORD size = kPathSize;
  LONG status = RegQueryValueExA(key, "LastPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return status;
  if (size >= kPathSize) return ERROR_MORE_DATA;
  value[size] = 0;
  std::memcpy(path, value, size + 1);
  return ERROR_SUCCESS;
}

}  // namespace Vantor
