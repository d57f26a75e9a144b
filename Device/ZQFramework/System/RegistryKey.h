// ZQ::LRegistryKey: a read-only registry key. Every operation opens the key
// for its own duration unless Open was called first, and holds the key's
// mutex throughout.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringArrayT.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/Variant.h"
#include "Threads/Sync.h"
#include "windows.h"

namespace ZQ {

class LRegistryKey : public virtual LRefCountedObject {
 public:
  // Root index: 0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE,
  // 3 HKEY_USERS; any other index fails every operation. view64: the 64-bit
  // view, else the 32-bit one.
  static RCPtr<LRegistryKey> Create(int root, const WString& path, bool view64);
  LRegistryKey(const LRegistryKey&) = delete;
  LRegistryKey& operator=(const LRegistryKey&) = delete;
  ~LRegistryKey() override;

  // 1 when already open, 0 when opened, E_FAIL when the key cannot be opened.
  ZQRESULT Open();
  // A REG_SZ value as 8-bit text (type 9), any other as its bytes (type 8).
  ZQRESULT GetValue(const WString& name, Variant& value);
  // The sub-key names in enumeration order.
  ZQRESULT GetSubKeyNames(WStringArray& names);
  // The key of an existing sub-key (exact name), not yet opened; else null.
  RCPtr<LRegistryKey> OpenSubKey(const WString& name);

  bool IsOpen() const { return key != kClosed; }

 private:
  LRegistryKey(int root, const WString& path, bool view64);
  static inline const HKEY kClosed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  // Under the mutex: opens the key for one operation; true when it was open
  // before (so the operation leaves it open).
  bool OpenForOperation(bool* wasOpen);
  void EndOperation(bool wasOpen);
  ZQRESULT ReadSubKeyNames(WStringArray& names);

  HKEY key = kClosed;
  int root;
  WString path;
  bool view64;
  Mutex mutex;
};

}  // namespace ZQ
