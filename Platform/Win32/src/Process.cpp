// The command line and debugger output.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

struct ProcessState {
  std::mutex mutex;
  bool set = false;
  std::string narrow;      // what GetCommandLineA hands out
  std::u16string wide;     // what GetCommandLineW hands out
  std::vector<std::string> debugOutput;
};

ProcessState& GetProcess() {
  static ProcessState* state = new ProcessState();
  return *state;
}

// The host program's own arguments, joined as a command line.
std::string HostCommandLine() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string line;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (!line.empty()) line += ' ';
    line += arg.find(' ') == std::string::npos ? arg : "\"" + arg + "\"";
    start = end + 1;
  }
  return line;
}

void EnsureCommandLine(ProcessState& p) {
  if (p.set) return;
  p.narrow = HostCommandLine();
  p.wide = Widen(p.narrow);
  p.set = true;
}

}  // namespace

void SetCommandLine(const std::string& commandLine) {
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  // The strings handed out before stay valid only until this call, as a
  // program reads its command line once.
  p.narrow = commandLine;
  p.wide = Widen(commandLine);
  p.set = true;
}

std::vector<std::string> DebugOutput() {
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  return p.debugOutput;
}

void ClearDebugOutput() {
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  p.debugOutput.clear();
}

}  // namespace KrWin32

using namespace KrWin32;

LPSTR WINAPI GetCommandLineA() {
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  EnsureCommandLine(p);
  return p.narrow.data();
}

LPWSTR WINAPI GetCommandLineW() {
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  EnsureCommandLine(p);
  return reinterpret_cast<LPWSTR>(p.wide.data());
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  p.debugOutput.emplace_back(lpOutputString);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString) return;
  std::string text = Narrow(lpOutputString);
  ProcessState& p = GetProcess();
  std::lock_guard lock(p.mutex);
  p.debugOutput.push_back(std::move(text));
}
