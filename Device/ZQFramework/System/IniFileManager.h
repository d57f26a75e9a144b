// The settings store: CIniFileManagerProxy binds the ini-file library
// ("Brindle.dll") at run time and forwards to its 15 functions, converting
// between framework strings and the library's 8-bit (UTF-8) text;
// ZQ::LIniFileManager is the reference-counted object that owns one proxy.
//
// Results: E_FAIL while the library is not loaded (outputs preset to their
// defaults or empty), otherwise the library's own result (0 success, 1 not
// found, negative failures).
#pragma once

#include <cstdint>

#include "Brindle.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "windows.h"

class CIniFileManagerProxy {
 public:
  // Texts the library returns are first asked with this many bytes.
  static constexpr ULONG kFirstBufferSize = 1024;
  // A size the library asks for beyond this is refused.
  static constexpr ULONG kMaxBufferSize = 1024 * 1024;

  CIniFileManagerProxy() = default;
  CIniFileManagerProxy(const CIniFileManagerProxy&) = delete;
  CIniFileManagerProxy& operator=(const CIniFileManagerProxy&) = delete;
  ~CIniFileManagerProxy() { Unload(); }

  // Loads folder\Brindle.dll, the program's own folder when folder is empty;
  // a folder that is not absolute is refused. 1 when already loaded, 0 when
  // the library and all 15 functions are there, else E_FAIL.
  ZQ::ZQRESULT Load(const ZQ::WString& folder);
  // 1 when not loaded, 0 when unloaded, E_FAIL when unloading fails.
  ZQ::ZQRESULT Unload();
  bool IsLoaded() const { return module != nullptr; }

  // file: the library's handle of the opened file (0 when it failed).
  ZQ::ZQRESULT OpenIniFile(const ZQ::WString& path, const ZQ::WString& settingsVersion,
                           const ZQ::WString& applicationName, ULONG& file);
  ZQ::ZQRESULT WriteIniFile(ULONG file);
  ZQ::ZQRESULT CloseIniFile(ULONG file);
  bool DoesNodeExist(ULONG file, const ZQ::WString& node);
  ZQ::ZQRESULT GetIniValueInt(ULONG file, const ZQ::WString& key, LONG defaultValue, LONG& value);
  ZQ::ZQRESULT SetIniValueInt(ULONG file, const ZQ::WString& key, LONG value);
  ZQ::ZQRESULT GetIniValueStr(ULONG file, const ZQ::WString& key, const ZQ::WString& defaultValue,
                              ZQ::WString& value);
  ZQ::ZQRESULT SetIniValueStr(ULONG file, const ZQ::WString& key, const ZQ::WString& value);
  ZQ::ZQRESULT GetKeyCount(ULONG file, const ZQ::WString& node, ULONG& count);
  ZQ::ZQRESULT GetKeyNameAt(ULONG file, const ZQ::WString& node, ULONG index, ZQ::WString& name);
  ZQ::ZQRESULT GetArrayCount(ULONG file, const ZQ::WString& array, ULONG& count);
  ZQ::ZQRESULT SetArrayCount(ULONG file, const ZQ::WString& array, ULONG count);
  ZQ::ZQRESULT GetArrayItemAt(ULONG file, const ZQ::WString& array, ULONG index, ZQ::WString& value);
  ZQ::ZQRESULT SetArrayItemAt(ULONG file, const ZQ::WString& array, ULONG index, const ZQ::WString& value);
  ZQ::ZQRESULT RemoveArrayItemAt(ULONG file, const ZQ::WString& array, ULONG index);

 private:
  // Calls fetch(buffer, &size) with 1024 bytes, and once more with the size
  // the library asks for after -2; stores the text on 0.
  template <class Fetch>
  ZQ::ZQRESULT FetchText(Fetch fetch, ZQ::WString& out);
  // Presets count to 0; stores what the library reports unless it failed.
  ZQ::ZQRESULT FetchCount(LONG (*fetch)(ULONG, const char*, ULONG*), ULONG file, const ZQ::WString& name,
                          ULONG& count);
  void Forget();

  HMODULE module = nullptr;
  PFN_OpenIniFile openIniFile = nullptr;
  PFN_WriteIniFile writeIniFile = nullptr;
  PFN_CloseIniFile closeIniFile = nullptr;
  PFN_DoesNodeExist doesNodeExist = nullptr;
  PFN_GetIniValueInt getIniValueInt = nullptr;
  PFN_SetIniValueInt setIniValueInt = nullptr;
  PFN_GetIniValueStr getIniValueStr = nullptr;
  PFN_SetIniValueStr setIniValueStr = nullptr;
  PFN_GetKeyCount getKeyCount = nullptr;
  PFN_GetKeyNameAt getKeyNameAt = nullptr;
  PFN_GetArrayCount getArrayCount = nullptr;
  PFN_SetArrayCount setArrayCount = nullptr;
  PFN_GetArrayItemAt getArrayItemAt = nullptr;
  PFN_SetArrayItemAt setArrayItemAt = nullptr;
  PFN_RemoveArrayItemAt removeArrayItemAt = nullptr;
};

namespace ZQ {

// The settings object of the application: every operation is the proxy's.
class LIniFileManager : public virtual LRefCountedObject {
 public:
  static RCPtr<LIniFileManager> Create() { return RCPtr<LIniFileManager>(new LIniFileManager()); }

  ZQRESULT Load(const WString& folder) { return proxy.Load(folder); }
  ZQRESULT Unload() { return proxy.Unload(); }
  bool IsLoaded() const { return proxy.IsLoaded(); }
  ZQRESULT OpenIniFile(const WString& path, const WString& settingsVersion, const WString& applicationName,
                       ULONG& file) {
    return proxy.OpenIniFile(path, settingsVersion, applicationName, file);
  }
  ZQRESULT WriteIniFile(ULONG file) { return proxy.WriteIniFile(file); }
  ZQRESULT CloseIniFile(ULONG file) { return proxy.CloseIniFile(file); }
  bool DoesNodeExist(ULONG file, const WString& node) { return proxy.DoesNodeExist(file, node); }
  ZQRESULT GetIniValueInt(ULONG file, const WString& key, LONG defaultValue, LONG& value) {
    return proxy.GetIniValueInt(file, key, defaultValue, value);
  }
  ZQRESULT SetIniValueInt(ULONG file, const WString& key, LONG value) { return proxy.SetIniValueInt(file, key, value); }
  ZQRESULT GetIniValueStr(ULONG file, const WString& key, const WString& defaultValue, WString& value) {
    return proxy.GetIniValueStr(file, key, defaultValue, value);
  }
  ZQRESULT SetIniValueStr(ULONG file, const WString& key, const WString& value) {
    return proxy.SetIniValueStr(file, key, value);
  }
  ZQRESULT GetKeyCount(ULONG file, const WString& node, ULONG& count) { return proxy.GetKeyCount(file, node, count); }
  ZQRESULT GetKeyNameAt(ULONG file, const WString& node, ULONG index, WString& name) {
    return proxy.GetKeyNameAt(file, node, index, name);
  }
  ZQRESULT GetArrayCount(ULONG file, const WString& array, ULONG& count) {
    return proxy.GetArrayCount(file, array, count);
  }
  ZQRESULT SetArrayCount(ULONG file, const WString& array, ULONG count) {
    return proxy.SetArrayCount(file, array, count);
  }
  ZQRESULT GetArrayItemAt(ULONG file, const WString& array, ULONG index, WString& value) {
    return proxy.GetArrayItemAt(file, array, index, value);
  }
  ZQRESULT SetArrayItemAt(ULONG file, const WString& array, ULONG index, const WString& value) {
    return proxy.SetArrayItemAt(file, array, index, value);
  }
  ZQRESULT RemoveArrayItemAt(ULONG file, const WString& array, ULONG index) {
    return proxy.RemoveArrayItemAt(file, array, index);
  }

 private:
  LIniFileManager() = default;
  CIniFileManagerProxy proxy;
};

}  // namespace ZQ
