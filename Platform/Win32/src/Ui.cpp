// What the programs show and start, recorded for tests: message boxes, the
// top-level window list, WinExec.
#include <atomic>
#include <map>
#include <vector>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

// The mutex guards the other members, and readers get copies made under it, so a result does not
// change while another thread adds records.
struct UiState {
  std::mutex mutex;
  std::vector<MessageBoxRecord> boxes;
  // Holds until SetMessageBoxAnswer replaces it; ClearMessageBoxes leaves it alone.
  int answer = IDOK;
  std::map<uintptr_t, WindowRecord> windows;
  // Counts up by 2 and is not reset by ClearWindows, so an old handle stays unknown instead of
  // naming a later window.
  uintptr_t nextWindow = 0x10000;
  uintptr_t foreground = 0;
  std::vector<ExecRecord> started;
};

UiState& GetUi() {
  static UiState* state = new UiState();
  return *state;
}

std::string TextOrEmpty(LPCSTR s) { return s ? std::string(s) : std::string(); }

// Records the box and returns at once without showing anything. The type is stored but does not
// limit the answer: an MB_YESNO box still gets IDOK unless another answer was set.
int ShowMessageBox(HWND owner, std::string text, std::string caption, UINT type) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.boxes.push_back({owner, std::move(text), std::move(caption), type, GetCurrentThreadId()});
  return ui.answer;
}

// Null names match any window; names compare without case, as the
// platform's class names and titles do for FindWindow.
HWND Find(const std::string* className, const std::string* title) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  // The map is ordered by handle and handles grow, so among several matches the window added first
  // wins. Hidden windows match too.
  for (const auto& [handle, w] : ui.windows) {
    if (className && FoldCase(*className) != FoldCase(w.className)) continue;
    if (title && *title != w.title) continue;
    return reinterpret_cast<HWND>(handle);
  }
  return nullptr;
}

}  // namespace

std::vector<MessageBoxRecord> MessageBoxes() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  return ui.boxes;
}

void ClearMessageBoxes() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.boxes.clear();
}

void SetMessageBoxAnswer(int answer) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.answer = answer;
}

HWND AddWindow(const std::string& className, const std::string& title, bool visible) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  uintptr_t handle = ui.nextWindow;
  ui.nextWindow += 2;
  WindowRecord w;
  w.className = className;
  w.title = title;
  w.visible = visible;
  ui.windows.emplace(handle, std::move(w));
  return reinterpret_cast<HWND>(handle);
}

void RemoveWindow(HWND window) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.windows.erase(reinterpret_cast<uintptr_t>(window));
  // Without this, GetForegroundWindow would go on returning the removed handle.
  if (ui.foreground == reinterpret_cast<uintptr_t>(window)) ui.foreground = 0;
}

bool GetWindowRecord(HWND window, WindowRecord* record) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  auto it = ui.windows.find(reinterpret_cast<uintptr_t>(window));
  if (it == ui.windows.end()) return false;
  // A null record turns the call into a plain existence test, which IsWindow uses.
  if (record) *record = it->second;
  return true;
}

void ClearWindows() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.windows.clear();
  ui.foreground = 0;
}

std::vector<ExecRecord> StartedPrograms() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  return ui.started;
}

void ClearStartedPrograms() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.started.clear();
}

}  // namespace KrWin32

using namespace KrWin32;

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  // A null caption becomes "Error", as on Windows, while an empty one stays empty.
  return ShowMessageBox(hWnd, TextOrEmpty(lpText), lpCaption ? std::string(lpCaption) : std::string("Error"), uType);
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  return ShowMessageBox(hWnd, lpText ? Narrow(lpText) : std::string(),
                        lpCaption ? Narrow(lpCaption) : std::string("Error"), uType);
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  std::string c = TextOrEmpty(lpClassName), t = TextOrEmpty(lpWindowName);
  // A null name is passed on as null and matches any window, whereas an empty string has to equal
  // the stored name. The pointers refer to the locals above, which outlive the call.
  HWND found = Find(lpClassName ? &c : nullptr, lpWindowName ? &t : nullptr);
  if (!found) SetLastError(ERROR_SUCCESS);
  return found;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::string c = lpClassName ? Narrow(lpClassName) : std::string();
  std::string t = lpWindowName ? Narrow(lpWindowName) : std::string();
  HWND found = Find(lpClassName ? &c : nullptr, lpWindowName ? &t : nullptr);
  if (!found) SetLastError(ERROR_SUCCESS);
  return found;
}

// Returns the earlier visibility rather than success: showing a hidden window gives FALSE. An
// unknown handle gives FALSE as well, but also sets the last error.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  auto it = ui.windows.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == ui.windows.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  bool was = it->second.visible;
  // Any command but SW_HIDE counts as visible, SW_MINIMIZE included.
  it->second.visible = nCmdShow != SW_HIDE;
  it->second.lastShowCommand = nCmdShow;
  return was ? TRUE : FALSE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  auto it = ui.windows.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == ui.windows.end()) return FALSE;
  ++it->second.foregroundCount;
  ui.foreground = it->first;
  return TRUE;
}

HWND WINAPI GetForegroundWindow() {
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  return reinterpret_cast<HWND>(ui.foreground);
}

BOOL WINAPI IsWindow(HWND hWnd) { return GetWindowRecord(hWnd, nullptr) ? TRUE : FALSE; }

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  WindowRecord w;
  return GetWindowRecord(hWnd, &w) && w.visible ? TRUE : FALSE;
}

UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow) {
  if (!lpCmdLine || !*lpCmdLine) return ERROR_FILE_NOT_FOUND;
  UiState& ui = GetUi();
  std::lock_guard lock(ui.mutex);
  ui.started.push_back({lpCmdLine, uCmdShow});
  // WinExec reports success with a value above 31, so 33 reads as started, while the
  // ERROR_FILE_NOT_FOUND above is 2 and reads as a failure.
  return 33;
}

// Starts no program: it records the request and hands out two event handles in place of the
// process and thread. The caller has to close both.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  (void)lpProcessAttributes;
  (void)lpThreadAttributes;
  (void)bInheritHandles;
  (void)dwCreationFlags;
  (void)lpEnvironment;
  (void)lpCurrentDirectory;
  if (!lpStartupInfo || !lpProcessInformation) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  bool named = lpApplicationName && *lpApplicationName;
  if (!named && (!lpCommandLine || !*lpCommandLine)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Only an explicit application name is checked against the file system; a program named just in
  // the command line is recorded without a lookup.
  if (named) {
    DWORD attributes = GetFileAttributesA(lpApplicationName);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Fail(ERROR_FILE_NOT_FOUND, FALSE);
  }
  UINT show = (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) ? lpStartupInfo->wShowWindow : SW_SHOWDEFAULT;
  // Manual-reset and unsignaled, so a wait on either handle behaves as for a program that is still
  // running.
  HANDLE process = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!process || !thread) {
    // One of the two may have been created; closing it keeps a failed call from leaving a handle
    // behind.
    if (process) CloseHandle(process);
    if (thread) CloseHandle(thread);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  {
    UiState& ui = GetUi();
    std::lock_guard lock(ui.mutex);
    ui.started.push_back({TextOrEmpty(lpCommandLine), show, named ? std::string(lpApplicationName) : std::string()});
  }
  static std::atomic<DWORD> nextId{0x2000};
  lpProcessInformation->hProcess = process;
  lpProcessInformation->hThread = thread;
  // Two steps of one counter keep process and thread ids distinct: the first call gives 0x2000 and
  // 0x2004, the next 0x2008 and 0x200C.
  lpProcessInformation->dwProcessId = nextId.fetch_add(4);
  lpProcessInformation->dwThreadId = nextId.fetch_add(4);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
