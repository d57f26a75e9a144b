// The process's one handle table, the last-error value, CloseHandle and
// DuplicateHandle.
#include <unistd.h>

#include <map>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

thread_local DWORD tlLastError = ERROR_SUCCESS;

constexpr uintptr_t kFirstHandle = 0x100;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct Table {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<Object>> handles;
  std::map<const Object*, int> handleCounts;
  uintptr_t next = kFirstHandle;
};

Table& GetTable() {
  static Table* table = new Table();  // never destroyed: threads may outlive statics
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  ++t.handleCounts[object.get()];
  t.handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
  if (handle == kCurrentThread) return CurrentThreadObject();
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.handles.end() ? nullptr : it->second;
}

size_t OpenHandleCount() {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  return t.handles.size();
}

std::string FoldCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace KrWin32

using namespace KrWin32;

DWORD WINAPI GetLastError() { return tlLastError; }
void WINAPI SetLastError(DWORD dwErrCode) { tlLastError = dwErrCode; }

HANDLE WINAPI GetCurrentProcess() { return kCurrentProcess; }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  Table& t = GetTable();
  std::shared_ptr<Object> object;
  bool last = false;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == t.handles.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    object = std::move(it->second);
    t.handles.erase(it);
    auto count = t.handleCounts.find(object.get());
    if (--count->second == 0) {
      t.handleCounts.erase(count);
      last = true;
    }
  }
  if (last) object->LastHandleClosed();
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                            DWORD dwOptions) {
  (void)dwDesiredAccess;
  (void)bInheritHandle;
  if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  std::shared_ptr<Object> object = LookupHandle(hSourceHandle);
  if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!lpTargetHandle && !(dwOptions & DUPLICATE_CLOSE_SOURCE)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The duplicate is made before the source goes, so the object never loses
  // its last handle in between.
  if (lpTargetHandle) *lpTargetHandle = InsertHandle(std::move(object));
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) && hSourceHandle != kCurrentThread) CloseHandle(hSourceHandle);
  return TRUE;
}
