// The simulated machine's side of the user-mode stand-ins: settings, the
// device-path table behind CreateFile/DeviceIoControl, and the records that
// tests read (message boxes, windows, started programs, timer periods, MMCSS).
//
// Paths
//   Platform paths use '\' (a '/' is accepted alike). They map to host paths:
//   - "X:\rest" (drive-rooted) -> <machine root>/X/rest (drive letter upper
//     case), the machine root being a setting (SetMachineRoot; default: the
//     environment variable KR_MACHINE_ROOT, else the current directory);
//   - "\rest" and "/rest" -> "/rest" (a host absolute path);
//   - anything else is relative to the current directory.
//   Host paths come back (GetModuleFileName) with '\' separators, so
//   "/opt/kr/bin/Tool" reads "\opt\kr\bin\Tool" and maps back to itself.
//   Device paths ("\\?\...", "\\.\...") are only found in the device table.
//
// Modules
//   LoadLibrary("dir\Name.dll") loads dir/libName.so, or dir/Name.so when
//   that does not exist; a name without ".dll" gets it added first (as the
//   platform does), a name ending in ".so" is taken as it stands. A name
//   without a folder is looked for in the program's own folder, then by the
//   dynamic loader's search path. LoadLibraryEx with
//   LOAD_LIBRARY_SEARCH_SYSTEM32 looks in the system folder alone.
//
// System folder
//   What GetSystemDirectory answers and where the system's own modules
//   (avrt.dll) are found: a setting (SetSystemFolder; default: the
//   environment variable KR_SYSTEM_FOLDER, else the folder "system32" beside
//   this platform module, where the build puts the avrt module).
//
// Threads
//   A thread started by CreateThread runs as an activity of the simulated
//   clock (Simulation/Clock/SimClock.h) from its start or resume until it
//   ends, and leaves the activity only while it blocks in a wait (events,
//   threads, Sleep): a test that advances the clock sees what a woken thread
//   does before time moves on. Such a thread must not spin without waiting.
//   A critical section is a plain lock: a thread blocked on one still counts
//   as busy. A mutex whose owner thread ends is not marked abandoned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows.h"

namespace KrWin32 {

// ---- paths
void SetMachineRoot(const std::string& hostFolder);
std::string MachineRoot();
// Platform path (UTF-8) -> host path.
std::string MapPath(const std::string& platformPath);
// Host path -> platform form ('\' separators).
std::string PlatformPath(const std::string& hostPath);
// The running program's folder in the platform's form.
std::string ProgramFolder();

// ---- devices
// What CreateFile, DeviceIoControl and CloseHandle call for a registered
// device path. Each returns a Win32 error code (ERROR_SUCCESS on success).
struct DeviceHandlers {
  // Opens one handle; context is kept with the handle.
  std::function<DWORD(const std::string& path, DWORD access, DWORD share, void** context)> open;
  std::function<void(void* context)> close;
  std::function<DWORD(void* context, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* bytesReturned)>
      ioctl;
};
// Paths compare case-insensitively. Returns false when the path is taken.
bool RegisterDevicePath(const std::string& path, DeviceHandlers handlers);
// Handles already open keep their handlers until they are closed.
bool UnregisterDevicePath(const std::string& path);
// A device path ("\\?\...", "\\.\...") that is not registered here may be
// one of the machine service's (kr_machine_link.h): in a process that uses
// the service, CreateFile opens it there, through the handlers the fallback
// gives (the user-mode Kernel Streaming layer sets one), else through the
// service's plain requests. The fallback answers false for a path it does
// not take.
using DevicePathFallback = std::function<bool(const std::string& path, DeviceHandlers* handlers)>;
void SetDevicePathFallback(DevicePathFallback fallback);
// A place among the opens of a device path, as CreateFile takes one (the
// same sharing rules), for the machine service, whose clients' opens of a
// device share it across processes; it lasts as long as the returned
// object. Null on a sharing violation.
std::shared_ptr<void> ReserveDeviceSharing(const std::string& path, DWORD desiredAccess, DWORD shareMode);

// ---- modules
// Makes LoadLibrary of that module name (file name, case-insensitive, e.g.
// "avrt.dll") fail with ERROR_MOD_NOT_FOUND, as when it is not installed.
void SetModuleAbsent(const std::string& moduleName, bool absent);
// The host file LoadLibrary would load for a name ("" when none exists).
std::string ResolveModule(const std::string& platformName);
// The system folder as a host path ("" sets the default back).
void SetSystemFolder(const std::string& hostFolder);
std::string SystemFolder();

// ---- message boxes
struct MessageBoxRecord {
  HWND owner;
  std::string text;     // UTF-8
  std::string caption;  // UTF-8
  UINT type;
  DWORD threadId;
};
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// The button the next message boxes answer with (default IDOK).
void SetMessageBoxAnswer(int answer);

// ---- locale: the LCID GetUserDefaultLCID answers (default 0x0409)
void SetUserDefaultLCID(DWORD lcid);

// ---- process: the command line GetCommandLine answers (UTF-8), and what
// was written with OutputDebugString
void SetCommandLine(const std::string& commandLine);
// Whether AllocConsole gave the process its console; a test resets it (the
// screen buffer's height too).
bool ConsoleAllocated();
void ResetConsole();
std::vector<std::string> DebugOutput();
void ClearDebugOutput();

// ---- top-level windows (FindWindow, ShowWindow, SetForegroundWindow)
HWND AddWindow(const std::string& className, const std::string& title, bool visible = false);
void RemoveWindow(HWND window);
struct WindowRecord {
  std::string className;
  std::string title;
  bool visible = false;
  int lastShowCommand = -1;  // -1: never shown
  int foregroundCount = 0;   // SetForegroundWindow calls
};
bool GetWindowRecord(HWND window, WindowRecord* record);
void ClearWindows();

// ---- started programs (WinExec, CreateProcess)
struct ExecRecord {
  std::string commandLine;
  UINT showCommand;
  std::string applicationName = {};  // CreateProcess's, as given ("" from WinExec)
};
std::vector<ExecRecord> StartedPrograms();
void ClearStartedPrograms();

// ---- timer resolution: the periods requested and not yet ended
std::vector<UINT> TimerPeriods();

// ---- MMCSS state of a thread (by thread id)
struct MmcssRecord {
  std::string task;  // "" when the thread is in no task
  int priority = 0;  // AVRT_PRIORITY
};
MmcssRecord ThreadMmcss(DWORD threadId);
// For the avrt module: joins/leaves/changes a thread's task.
HANDLE MmcssJoin(const std::string& task, DWORD* taskIndex);
bool MmcssSetPriority(HANDLE task, int priority);
bool MmcssRevert(HANDLE task);

// ---- the kernel's view of user handles
// The dispatcher object (a KEVENT: the event itself, or a thread's end) a
// user handle names, with a reference that keeps it alive after the handle
// is closed; null for any other handle (or, with eventsOnly, any non-event).
// What the kernel's ObReferenceObjectByHandle gives a driver.
PVOID ReferenceDispatcherObject(HANDLE handle, bool eventsOnly);
// Drops one such reference; false when the object holds none.
bool DereferenceDispatcherObject(PVOID object);

// ---- fonts
// The fonts folder SHGetFolderPathW(CSIDL_FONTS) answers, as a host path
// ("" names none: the call fails). Default: the environment variable
// KR_FONTS_FOLDER, else none. The host's own font folders are never used.
void SetFontsFolder(const std::string& hostFolder);
std::string FontsFolder();
// The icon-title font SystemParametersInfoW answers (face UTF-8, at most 31
// units). Default: "Liberation Sans", height -12 (9 points at 96 dpi),
// normal weight, no italic, underline or strike-out. fail makes the call
// fail (ERROR_INVALID_PARAMETER) until it is set back.
struct IconTitleFont {
  std::string face = "Liberation Sans";
  LONG height = -12;
  LONG weight = FW_NORMAL;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  bool fail = false;
};
void SetIconTitleFont(const IconTitleFont& font);
IconTitleFont GetIconTitleFont();

// ---- tests: number of live handles (files, events, threads)
size_t OpenHandleCount();

}  // namespace KrWin32
