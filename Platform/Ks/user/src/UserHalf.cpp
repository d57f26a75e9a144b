// The user-mode half: device paths for the enabled interfaces, the setup
// API's interface lists.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "KsUserInternal.h"
#include "kr_ks_user.h"
#include "kr_machine_link.h"
#include "kr_win32.h"
#include "ksuser.h"
#include "setupapi.h"

#ifndef ERROR_INVALID_USER_BUFFER
// Serves the setup API's interface lists and KsCreatePin from user mode by turning interface
// records into device paths that CreateFileA can open. Calls reach a kernel half through a table
// of function pointers, which Connect picks once; callers that need the choice made run Connect
// first. In a local process, enabled interfaces are registered as paths through Publish. In a
// process that uses the machine service, ServicePath supplies the handlers when a path is opened.
// The setup API functions work on snapshots held in InfoSet objects, and a global set of live
// pointers tells valid handles from stale ones.
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

namespace KrKsUser {
namespace {

using Internal::InterfaceInfo;

// The kernel half the process uses: its own machine's, or the machine
// service's (chosen once, at the first connect).
struct Half {
  // The signatures must match those in KsUserInternal.h exactly, since the functions' addresses
  // are stored without a cast.
  std::vector<InterfaceInfo> (*interfaces)(const GUID*, bool);
  uint32_t (*open)(const std::string&, uint32_t, uint32_t, void**);
  uint32_t (*openRelative)(void*, const std::u16string&, uint32_t, void**);
  void (*close)(void*);
  uint32_t (*control)(void*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*);
};
// Constant-initialized, so the table is ready even for code that runs during static
// initialization.
constexpr Half kLocal{&Internal::Interfaces, &Internal::Open, &Internal::OpenRelative, &Internal::Close,
                      &Internal::Control};
// Rebuilds the service's records as InterfaceInfo, because its interface query cannot be stored
// directly in Half::interfaces. The other four service functions fit their slots as they are.
std::vector<InterfaceInfo> RemoteInterfaces(const GUID* classGuid, bool enabledOnly) {
  std::vector<InterfaceInfo> out;
  for (auto& i : KrMachine::Interfaces(classGuid, enabledOnly)) out.push_back({i.userPath, i.classGuid, i.enabled});
  return out;
}
constexpr Half kRemote{&RemoteInterfaces, &KrMachine::Open, &KrMachine::OpenRelative, &KrMachine::Close,
                       &KrMachine::Control};
// Starts as the local half and is changed at most once, inside Connect. The release store there
// pairs with the acquire load in H(), so a thread that sees the new pointer also sees what was
// written before it.
std::atomic<const Half*> gHalf{&kLocal};
const Half& H() { return *gHalf.load(std::memory_order_acquire); }

// Answered here, never sent on: the open's own context, for opens relative
// to it (KsCreatePin).
constexpr DWORD kContextCode = CTL_CODE(FILE_DEVICE_KS, 0xFFF, METHOD_NEITHER, FILE_ANY_ACCESS);

// The ioctl handler shared by path opens and pin opens. The context is whatever the half's open
// function stored, so it has to go back to the same half.
DWORD Control(void* context, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
              DWORD* bytesReturned) {
  if (code == kContextCode) {
    // The size must be exactly one pointer, 8 bytes in a 64-bit process; a larger buffer is
    // refused too.
    if (outSize != sizeof(void*) || !out) return ERROR_INVALID_PARAMETER;
    // Copies the pointer value itself, not what it points to. memcpy makes no demand on the
    // alignment of the caller's buffer.
    std::memcpy(out, &context, sizeof context);
    *bytesReturned = sizeof context;
    return ERROR_SUCCESS;
  }
  // A local counter gives the half a uint32_t to write, and the caller's count is then set on
  // failure as well as on success.
  uint32_t returned = 0;
  DWORD error = H().control(context, code, in, inSize, out, outSize, &returned);
  *bytesReturned = returned;
  return error;
}

// Handlers for one open below a parent file. Parent and name are captured by value, so the lambda
// does not depend on the caller's variables. The parent context is a bare pointer and has to stay
// open until the open has run.
KrWin32::DeviceHandlers RelativeHandlers(void* parent, std::u16string name) {
  KrWin32::DeviceHandlers handlers;
  // The path argument is ignored because the real name was captured, and the share mode is dropped
  // because openRelative has no parameter for it.
  handlers.open = [parent, name](const std::string&, DWORD access, DWORD, void** context) -> DWORD {
    return H().openRelative(parent, name, access, context);
  };
  handlers.close = [](void* context) { H().close(context); };
  handlers.ioctl = &Control;
  return handlers;
}

// Handlers for a path opened by its full name. The half is looked up through H() at each call, not
// when the handlers are built.
KrWin32::DeviceHandlers PathHandlers(const std::string& path) {
  KrWin32::DeviceHandlers handlers;
  handlers.open = [path](const std::string&, DWORD access, DWORD share, void** context) -> DWORD {
    return H().open(path, access, share, context);
  };
  handlers.close = [](void* context) { H().close(context); };
  handlers.ioctl = &Control;
  return handlers;
}

// Runs both as the hook for later changes and for the interfaces found at connect time. A disabled
// interface loses its path, so new opens no longer find it here.
void Publish(const InterfaceInfo& info) {
  if (!info.enabled) {
    KrWin32::UnregisterDevicePath(info.userPath);
    return;
  }
  KrWin32::RegisterDevicePath(info.userPath, PathHandlers(info.userPath));
}

// A snapshot taken by MakeSet and not changed afterwards. Its indexes therefore stay meaningful
// between calls, and pointers into the vector hold until the set is destroyed.
struct InfoSet {
  std::vector<InterfaceInfo> interfaces;
};

// Allocated once and never freed, like the set below, so that calls made while static objects are
// being destroyed still find a live mutex.
std::mutex& SetsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The sets handed out and not yet destroyed. Hold SetsMutex around each use.
std::set<InfoSet*>& Sets() {
  static std::set<InfoSet*>* s = new std::set<InfoSet*>;
  return *s;
}

// Looks the handle up by value and never dereferences it, so a null, stale or foreign handle gives
// null. It takes SetsMutex, which is not recursive, so a caller must not already hold it.
InfoSet* SetOf(HDEVINFO handle) {
  std::lock_guard lock(SetsMutex());
  auto* set = static_cast<InfoSet*>(handle);
  return Sets().count(set) ? set : nullptr;
}

// Connect comes first because the query below goes through the chosen half. Just interface lists
// for one given class are supported; other requests fail with INVALID_HANDLE_VALUE, not null.
HDEVINFO MakeSet(const GUID* classGuid, DWORD flags) {
  Connect();
  if (!(flags & DIGCF_DEVICEINTERFACE) || !classGuid || (flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new InfoSet;
  // DIGCF_PRESENT narrows the list to enabled interfaces. No match still gives a valid, empty set,
  // whose enumeration ends at once with ERROR_NO_MORE_ITEMS. The query runs before the lock is
  // taken, so SetsMutex is not held during a call into the half.
  set->interfaces = H().interfaces(classGuid, (flags & DIGCF_PRESENT) != 0);
  std::lock_guard lock(SetsMutex());
  Sets().insert(set);
  SetLastError(ERROR_SUCCESS);
  return set;
}

// The interface a data record names, checked.
const InterfaceInfo* InterfaceOf(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data) {
  InfoSet* set = SetOf(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Reserved carries the index that SetupDiEnumDeviceInterfaces stored. In a set of 3 interfaces,
  // 0 to 2 pass and 3 is refused.
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved >= set->interfaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->interfaces[data->Reserved];
}

// In a process that uses the machine service, every device path not
// registered here is one of the service's (it answers for a path it does not
// know); its files get this layer's handlers, so pins can be made on them.
bool ServicePath(const std::string& path, KrWin32::DeviceHandlers* handlers) {
  // In a local process the fallback declines, as the enabled paths are registered there by
  // Publish.
  if (!KrMachine::Remote()) return false;
  // Makes sure the remote table is in place before the returned handlers can be used.
  Connect();
  *handlers = PathHandlers(path);
  return true;
}
// The constant exists for its initializer: the comma expression installs the fallback during
// static initialization and then yields true.
[[maybe_unused]] const bool kServicePathsSet = (KrWin32::SetDevicePathFallback(&ServicePath), true);

}  // namespace

// Can be called from any entry point and any number of times. Threads that arrive during the first
// run wait until it has finished.
void Connect() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (KrMachine::Remote()) {
      // The service's kernel half; its device paths are opened through the
      // fallback below.
      gHalf.store(&kRemote, std::memory_order_release);
      return;
    }
    // Installed before any path is published, so the local half can resolve handles by the time a
    // client can open a device.
    Internal::InstallUserHandleTable(
        [](void* handle, bool eventsOnly) { return KrWin32::ReferenceDispatcherObject(handle, eventsOnly); },
        [](void* object) { return KrWin32::DereferenceDispatcherObject(object); });
    // The hook goes in before the existing interfaces are listed. In the other order, an interface
    // enabled between the two steps would be missed; in this order it may be published twice.
    Internal::HookInterfaces(&Publish);
    for (auto& info : Internal::Interfaces(nullptr, true)) Publish(info);
  });
}

// Lists the enabled interfaces of one category, in the order the half reports them.
std::vector<std::string> InterfacePaths(const GUID& category) {
  Connect();
  std::vector<std::string> paths;
  for (auto& info : H().interfaces(&category, true)) paths.push_back(info.userPath);
  return paths;
}

}  // namespace KrKsUser

using namespace KrKsUser;

// Enumerator and parent window have no effect on the result, so the wide and narrow forms share
// MakeSet.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  (void)Enumerator;
  (void)hwndParent;
  return MakeSet(ClassGuid, Flags);
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
  (void)Enumerator;
  (void)hwndParent;
  return MakeSet(ClassGuid, Flags);
}

// Callers raise MemberIndex from 0 until ERROR_NO_MORE_ITEMS. Each call scans the snapshot from
// its start, so no position is kept between calls.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  InfoSet* set = SetOf(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Filtering by device is not supported, so DeviceInfoData must be null. The caller must set
  // cbSize beforehand.
  if (DeviceInfoData || !InterfaceClassGuid || !DeviceInterfaceData ||
      DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    if (set->interfaces[i].classGuid != *InterfaceClassGuid) continue;
    // MemberIndex counts matches of the class, not positions. For classes A, B, A and MemberIndex
    // 1 of A, position 0 raises seen to 1, position 1 is skipped, and position 2 is the answer.
    if (seen++ != MemberIndex) continue;
    DeviceInterfaceData->InterfaceClassGuid = set->interfaces[i].classGuid;
    DeviceInterfaceData->Flags = set->interfaces[i].enabled ? SPINT_ACTIVE : 0;
    // Stores the position in the whole snapshot, 2 in that example, because InterfaceOf indexes
    // the unfiltered vector.
    DeviceInterfaceData->Reserved = i;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

namespace {

// Serves both character widths. Callers usually call twice: first with a null detail and size 0 to
// learn the size, which fails with ERROR_INSUFFICIENT_BUFFER by design, then with a buffer of that
// size.
template <class Detail, class Char>
BOOL Detail_(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, Detail* detail, DWORD size, PDWORD required,
             PSP_DEVINFO_DATA info) {
  const KrKsUser::Internal::InterfaceInfo* i = InterfaceOf(set, data);
  if (!i) return FALSE;
  if (info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::basic_string<Char> path(i->userPath.begin(), i->userPath.end());  // the paths are ASCII
  // Bytes, terminator included. With DevicePath at offset 4, a 10-character path needs 4 + 11 * 2
  // = 26 bytes wide and 4 + 11 = 15 narrow.
  DWORD need = DWORD(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Char));
  // Written before the buffer checks, so the caller learns the size even when the call then fails.
  if (required) *required = need;
  if (!detail) {
    if (size) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is the size of the fixed structure, not of the buffer; the buffer's length comes in
  // size.
  if (detail->cbSize != sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Char));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
  return Detail_<SP_DEVICE_INTERFACE_DETAIL_DATA_W, WCHAR>(DeviceInfoSet, DeviceInterfaceData,
                                                          DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                                                          RequiredSize, DeviceInfoData);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
  return Detail_<SP_DEVICE_INTERFACE_DETAIL_DATA_A, CHAR>(DeviceInfoSet, DeviceInterfaceData,
                                                         DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                                                         RequiredSize, DeviceInfoData);
}

HKEY WINAPI SetupDiOpenDeviceInterfaceRegKey(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData, DWORD Reserved,
                                             REGSAM samDesired) {
  // Failures return INVALID_HANDLE_VALUE cast to HKEY, so callers must not test for null.
  HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  const KrKsUser::Internal::InterfaceInfo* i = InterfaceOf(DeviceInfoSet, DeviceInterfaceData);
  if (!i) return invalid;
  if (Reserved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  // The key lies below HKEY_LOCAL_MACHINE (the service's when the process
  // uses one).
  const std::string path = KrKsUser::Internal::InterfaceKeyPath(*i);
  constexpr std::string_view kRoot = "Machine\\";
  // A path shorter than the prefix compares unequal and is refused, which keeps the pointer offset
  // below inside the string.
  if (path.compare(0, kRoot.size(), kRoot) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  HKEY key = nullptr;
  // Skips the 8 characters of the prefix: "Machine\System\X" is opened as "System\X". The opened
  // key belongs to the caller, who closes it.
  LSTATUS error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str() + kRoot.size(), 0, samDesired, &key);
  if (error != ERROR_SUCCESS) {
    // The registry call reports its error as a return value, so it is copied to where setup API
    // callers look.
    SetLastError(DWORD(error));
    return invalid;
  }
  SetLastError(ERROR_SUCCESS);
  return key;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  InfoSet* set = SetOf(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    // SetOf has released the mutex by now, so it can be locked again. The pointer leaves the set
    // before the memory is freed, so later lookups cannot match a freed object.
    std::lock_guard lock(SetsMutex());
    Sets().erase(set);
  }
  delete set;
  return TRUE;
}

// Returns a Win32 error code directly. Past the argument check, the handle is INVALID_HANDLE_VALUE
// on each failure.
DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                         PHANDLE ConnectionHandle) {
  if (!Connect || !ConnectionHandle) return ERROR_INVALID_PARAMETER;
  *ConnectionHandle = INVALID_HANDLE_VALUE;
  void* parent = nullptr;
  DWORD returned = 0;
  // Control answers this with the filter's open context, which becomes the parent of the relative
  // open.
  if (!DeviceIoControl(FilterHandle, kContextCode, nullptr, 0, &parent, sizeof parent, &returned, nullptr))
    return GetLastError();
  // The data format follows the connect structure directly in memory, and its FormatSize counts
  // its own header.
  auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
  if (format->FormatSize < sizeof(KSDATAFORMAT)) return ERROR_INVALID_PARAMETER;
  // The pin's name: KSNAME_Pin's text, a '\', then the request's bytes.
  size_t bytes = sizeof(KSPIN_CONNECT) + format->FormatSize;
  std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
  // Rounds up to whole UTF-16 units: 161 bytes take 81 units, and the last byte stays zero.
  std::u16string data((bytes + 1) / 2, u'\0');
  // The bytes are raw data and may contain zero units, so the name has to travel with its length
  // and not as a terminated string.
  std::memcpy(data.data(), Connect, bytes);
  name += data;
  // A one-time path through which the user-mode layer makes the open.
  static std::atomic<unsigned> next{0};
  // The atomic counter gives simultaneous callers different paths, so one cannot open the other's
  // pin.
  std::string path = "\\\\?\\ks-pin-" + std::to_string(++next);
  if (!KrWin32::RegisterDevicePath(path, RelativeHandlers(parent, name))) return ERROR_GEN_FAILURE;
  HANDLE pin = CreateFileA(path.c_str(), DesiredAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Read before the path is unregistered, since that call could change the last error.
  DWORD error = pin == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // Done whether or not the open succeeded, so one-time paths do not pile up.
  KrWin32::UnregisterDevicePath(path);
  *ConnectionHandle = pin;
  return error;
}
