// The console: the process's terminal. The standard handles name the
// descriptors the process started with (or what SetStdHandle put in their
// place); AllocConsole gives the process its one console; the screen
// buffer's size is kept here (its width starts as the terminal's).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "Win32Internal.h"
#include "io.h"
#include "kr_win32.h"

namespace KrWin32 {
namespace {

struct ConsoleState {
  std::mutex mutex;
  bool allocated = false;
  bool handlesMade = false;
  HANDLE standard[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  COORD size{80, 300};
};

ConsoleState& Console() {
  static ConsoleState* state = new ConsoleState();
  return *state;
}

int SlotOf(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
  }
}

// The terminal's own handles, made on first use (a copy of each descriptor,
// so closing a handle never closes the process's own stream).
void MakeHandles(ConsoleState& c) {
  if (c.handlesMade) return;
  c.handlesMade = true;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) c.standard[i] = HandleOfDescriptor(fd, i == 0, i != 0);
  }
  winsize w{};
  if (::ioctl(1, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) c.size.X = SHORT(w.ws_col);
}

}  // namespace

bool ConsoleAllocated() {
  std::lock_guard lock(Console().mutex);
  return Console().allocated;
}

void ResetConsole() {
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  c.allocated = false;
  c.size = COORD{c.size.X, 300};
}

}  // namespace KrWin32

using namespace KrWin32;

BOOL WINAPI AllocConsole() {
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  if (c.allocated) return Fail(ERROR_ACCESS_DENIED, FALSE);  // a process has one console
  MakeHandles(c);
  c.allocated = true;
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  const int slot = SlotOf(nStdHandle);
  if (slot < 0) return Fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  MakeHandles(c);
  return c.standard[slot];
}

BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
  const int slot = SlotOf(nStdHandle);
  if (slot < 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  MakeHandles(c);
  c.standard[slot] = hHandle;
  return TRUE;
}

namespace {
// A console output handle: the process has a console and the handle is one
// of its standard output handles.
bool IsConsoleOutput(ConsoleState& c, HANDLE h) {
  return c.allocated && h != INVALID_HANDLE_VALUE && (h == c.standard[1] || h == c.standard[2]);
}
}  // namespace

BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE hConsoleOutput, PCONSOLE_SCREEN_BUFFER_INFO lpConsoleScreenBufferInfo) {
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  if (!IsConsoleOutput(c, hConsoleOutput)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!lpConsoleScreenBufferInfo) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  info.dwSize = c.size;
  info.wAttributes = 7;
  info.srWindow = SMALL_RECT{0, 0, SHORT(c.size.X - 1), SHORT(c.size.Y < 25 ? c.size.Y - 1 : 24)};
  info.dwMaximumWindowSize = COORD{c.size.X, SHORT(c.size.Y < 25 ? c.size.Y : 25)};
  *lpConsoleScreenBufferInfo = info;
  return TRUE;
}

BOOL WINAPI SetConsoleScreenBufferSize(HANDLE hConsoleOutput, COORD dwSize) {
  ConsoleState& c = Console();
  std::lock_guard lock(c.mutex);
  if (!IsConsoleOutput(c, hConsoleOutput)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (dwSize.X <= 0 || dwSize.Y <= 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  c.size = dwSize;
  return TRUE;
}

// ---- The runtime's descriptors over handles

int _open_osfhandle(intptr_t osfhandle, int flags) {
  (void)flags;  // text and binary mode read alike here
  const int fd = DescriptorOfHandle(reinterpret_cast<HANDLE>(osfhandle));
  if (fd < 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int _dup2(int fd1, int fd2) { return ::dup2(fd1, fd2) < 0 ? -1 : 0; }

int _close(int fd) { return ::close(fd); }

int _fileno(FILE* stream) { return stream ? ::fileno(stream) : -1; }
