// avrt.dll: the multimedia class scheduler's entry points, loaded by name.
// The thread records live in the user-mode layer, where tests read them.
#include "avrt.h"

#include "kr_win32.h"

#include "SimUtf.h"

extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  if (!TaskName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return KrWin32::MmcssJoin(TaskName, TaskIndex);
}

extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
  if (!TaskName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return KrWin32::MmcssJoin(Sim::Utf16ToUtf8(std::u16string_view(TaskName, Sim::Utf16StrLen(TaskName))),
                            TaskIndex);
}

extern "C" BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
  return KrWin32::MmcssSetPriority(AvrtHandle, Priority) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  return KrWin32::MmcssRevert(AvrtHandle) ? TRUE : FALSE;
}
