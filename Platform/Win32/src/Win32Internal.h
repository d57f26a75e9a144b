// Shared internals of the user-mode stand-ins: the process's handle table
// and its objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "SimUtf.h"
#include "windows.h"

namespace KrWin32 {

// Everything a HANDLE can name. Objects live as long as a handle or a user
// (a running thread, a wait) holds them.
class Object {
 public:
  enum class Kind { File, Event, Thread, Mutex, Find };
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Kind kind() const { return kind_; }
  // Called when the last handle to the object is closed.
  virtual void LastHandleClosed() {}

 private:
  Kind kind_;
};

// Adds an object; returns its new handle.
HANDLE InsertHandle(std::shared_ptr<Object> object);
// The object a handle names (resolving the pseudo-handle of the current
// thread), or null.
std::shared_ptr<Object> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Object::Kind kind) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// The calling thread's own object (created on first use for threads not
// started through CreateThread).
std::shared_ptr<Object> CurrentThreadObject();

// Sets the last error and returns ret.
template <class R>
R Fail(DWORD error, R ret) {
  SetLastError(error);
  return ret;
}

inline std::string Narrow(LPCWSTR s) { return Sim::Utf16ToUtf8(std::u16string_view(s, Sim::Utf16StrLen(s))); }
inline std::u16string Widen(const std::string& s) { return Sim::Utf8ToUtf16(s); }

// ASCII case folding for names the platform compares without case.
std::string FoldCase(std::string s);

// A file handle over a host descriptor (the handle owns it), reading
// and/or writing; INVALID_HANDLE_VALUE when it cannot be made.
HANDLE HandleOfDescriptor(int fd, bool read, bool write);
// The host descriptor behind a file handle, or -1.
int DescriptorOfHandle(HANDLE handle);

// The host's id of the calling thread.
long HostThreadId();
// The SCHED_FIFO priority the time-critical level may take (0: none).
int HostFifoPriorityAllowed();
// Applies a THREAD_PRIORITY_ level to a host thread (HostPriority.cpp);
// false when the host refused (said once on the debug output).
bool ApplyHostPriority(long tid, int priority);

}  // namespace KrWin32
