// COM's library calls: per-thread initialisation, in-process server
// creation through the registry, GUID text.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "SimUtf.h"
#include "objbase.h"

namespace {

// Creates objects from in-process servers registered in the registry, and converts GUIDs to and
// from text. CoCreateInstance goes through CoGetClassObject, which needs an initialised calling
// thread, looks up the module path, loads the module or reuses the loaded one, and calls its
// DllGetClassObject. The apartment state is per thread and needs no lock, while the table of
// loaded modules is shared by the whole process behind a mutex.
struct Apartment {
  int count = 0;
  // Meaningful only while count is above zero; the next first Initialize overwrites it.
  DWORD model = 0;
};
thread_local Apartment tlApartment;

// In-process servers stay loaded once loaded, keyed by their module path.
struct Servers {
  std::mutex mutex;
  std::map<std::string, HMODULE> byPath;
};
Servers& GetServers() {
  // Never deleted, so the table and its mutex remain usable while static objects are destroyed at
  // exit.
  static Servers* servers = new Servers();
  return *servers;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Parses n hex digits at s[pos].
bool ParseHex(const char16_t* s, size_t pos, size_t n, uint64_t* out) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = HexDigit(s[pos + k]);
    if (d < 0) return false;
    // Shifts in one digit at a time: "1F" gives 1, then 1 * 16 + 15 = 31. Sixteen digits at most
    // fit.
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", exactly.
bool ParseGuid(const char16_t* s, GUID* out) {
  size_t length = Sim::Utf16StrLen(s);
  // The length is tested first, so the fixed indexes here and in the ParseHex calls stay inside
  // the string.
  if (length != 38 || s[0] != u'{' || s[37] != u'}' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' ||
      s[24] != u'-')
    return false;
  uint64_t v;
  // Filled locally, so a failed parse leaves *out untouched.
  GUID g{};
  if (!ParseHex(s, 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ParseHex(s, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ParseHex(s, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Where each byte's digit pair starts; the step from 22 to 25 skips the dash at 24.
  static const size_t kBytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t k = 0; k < 8; ++k) {
    if (!ParseHex(s, kBytes[k], 2, &v)) return false;
    g.Data4[k] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

std::u16string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return Sim::Utf8ToUtf16(buf);
}

// The module path registered for a class, or an error.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path) {
  std::u16string key = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  DWORD type = 0, size = 0;
  // This first query fetches only the type and the size in bytes, which sizes the buffer for the
  // second.
  LSTATUS status = RegQueryValueExW(hkey, nullptr, nullptr, &type, nullptr, &size);
  HRESULT hr = S_OK;
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(WCHAR)) {
    hr = REGDB_E_CLASSNOTREG;
  } else {
    std::u16string value(size / sizeof(WCHAR), u'\0');
    status = RegQueryValueExW(hkey, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size);
    if (status != ERROR_SUCCESS) {
      hr = REGDB_E_READREGDB;
    } else {
      value.resize(size / sizeof(WCHAR));
      // Stored text may carry its terminator: "a.dll" in 12 bytes gives 6 units, cut here to 5.
      size_t end = value.find(u'\0');
      if (end != std::u16string::npos) value.resize(end);
      if (value.empty()) hr = REGDB_E_CLASSNOTREG;
      *path = value;
    }
  }
  RegCloseKey(hkey);
  return hr;
}

HRESULT LoadServer(const std::u16string& path, HMODULE* module) {
  std::string key = Sim::Utf16ToUtf8(path);
  Servers& s = GetServers();
  // Held across the load, so two threads asking for the same new path cannot both load and insert
  // it.
  std::lock_guard lock(s.mutex);
  auto it = s.byPath.find(key);
  if (it != s.byPath.end()) {
    *module = it->second;
    return S_OK;
  }
  HMODULE loaded = LoadLibraryW(path.c_str());
  // A failure is not recorded, so a later call tries the load again.
  if (!loaded) return CO_E_DLLNOTFOUND;
  s.byPath.emplace(key, loaded);
  *module = loaded;
  return S_OK;
}

HRESULT Initialize(DWORD model) {
  Apartment& a = tlApartment;
  if (a.count > 0) {
    // Only the apartment-threaded bit counts: 0x2 followed by 0x6 agrees, 0x2 followed by 0x0 does
    // not. A refused call leaves the count alone, so it must not be balanced by CoUninitialize.
    if ((a.model & COINIT_APARTMENTTHREADED) != (model & COINIT_APARTMENTTHREADED)) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.model = model;
  return S_OK;
}

}  // namespace

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
  (void)pvReserved;
  return Initialize(COINIT_APARTMENTTHREADED);
}

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  (void)pvReserved;
  return Initialize(dwCoInit);
}

void WINAPI CoUninitialize() {
  // Surplus calls are ignored, keeping the count from going negative.
  if (tlApartment.count > 0) --tlApartment.count;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv) {
  (void)pvReserved;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (tlApartment.count == 0) return CO_E_NOTINITIALIZED;
  // Only in-process servers exist on this machine.
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  HRESULT hr = ServerPath(rclsid, &path);
  if (FAILED(hr)) return hr;
  HMODULE module = nullptr;
  hr = LoadServer(path, &module);
  if (FAILED(hr)) return hr;
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  return getClassObject(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  if (FAILED(hr)) return hr;
  // Covers a server that reports success but hands back no factory.
  if (!factory) return CO_E_ERRORINDLL;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory is needed for this one creation only, so its reference is dropped whether or not
  // that succeeded.
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  if (!lpsz) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  if (!ParseGuid(lpsz, pclsid)) {
    *pclsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  if (!lpsz) {
    *lpiid = IID_NULL;
    return S_OK;
  }
  // Unlike CLSIDFromString, malformed text leaves the output as it was.
  if (!ParseGuid(lpsz, lpiid)) return E_INVALIDARG;
  return S_OK;
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  std::u16string text = GuidText(rguid);
  // The text is 38 units, so cchMax of 39 suffices, while 38 returns 0 with nothing written.
  if (!lpsz || cchMax < static_cast<int>(text.size() + 1)) return 0;
  std::copy(text.begin(), text.end(), lpsz);
  lpsz[text.size()] = 0;
  return static_cast<int>(text.size() + 1);
}
