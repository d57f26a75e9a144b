// Events, waits, threads and Sleep on the kernel's dispatcher objects (so a
// driver can take a user event handle as its kernel event), critical
// sections and interlocked singly linked lists.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "SimClock.h"
#include "Win32Internal.h"
#include "kr_dispatcher.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

std::atomic<DWORD> gNextThreadId{1000};

class Event : public Object {
 public:
  Event(bool manualReset, bool initialState) : Object(Kind::Event) {
    KeInitializeEvent(&event, manualReset ? NotificationEvent : SynchronizationEvent, initialState);
  }
  KEVENT event;
  std::string name;
};

class Thread : public Object {
 public:
  Thread() : Object(Kind::Thread) { KeInitializeEvent(&exited, NotificationEvent, FALSE); }
  KEVENT exited;  // signalled when the thread has ended
  DWORD id = 0;
  std::atomic<long> hostId{0};  // the host's id of the thread while it runs
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> boostDisabled{false};
  std::mutex mutex;
  std::condition_variable resumed;
  DWORD suspendCount = 0;
};

// The calling thread's object and id. The holder signals the object when
// the thread ends: it is the thread's first thread-local object, so it goes
// last, once everything else the thread kept (its other thread-local
// objects) is gone. A thread started by CreateThread also ends its
// activity of the clock here.
struct CurrentThreadHolder {
  std::shared_ptr<Thread> thread;
  bool foreign = false;
  bool started = false;  // by CreateThread: its exit code is set already
  ~CurrentThreadHolder() {
    if (!thread || (!foreign && !started)) return;
    if (foreign) thread->exitCode = 0;
    thread->hostId = 0;
    KeSetEvent(&thread->exited, 0, FALSE);
    if (started) Sim::Clock::Instance().EndActivity();
  }
};
thread_local CurrentThreadHolder tlThread;

std::shared_ptr<Thread> CurrentThread() {
  if (!tlThread.thread) {
    tlThread.thread = std::make_shared<Thread>();
    tlThread.thread->id = gNextThreadId.fetch_add(4);
    tlThread.thread->hostId = HostThreadId();
    tlThread.foreign = true;
  }
  return tlThread.thread;
}

class Mutex : public Object {
 public:
  Mutex() : Object(Kind::Mutex) { KeInitializeMutex(&mutex, 0); }
  KMUTEX mutex;
};

// Named events and mutexes share one namespace, as on the platform.
struct NamedObjects {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Object>> byName;
};
NamedObjects& GetNamedObjects() {
  static NamedObjects* names = new NamedObjects();
  return *names;
}

// Creates an object, or opens the one of that name (ERROR_ALREADY_EXISTS);
// a name taken by another kind of object fails with ERROR_INVALID_HANDLE.
template <class Create>
HANDLE CreateNamed(const std::string* name, Object::Kind kind, Create create) {
  if (!name || name->empty()) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(create());
  }
  NamedObjects& n = GetNamedObjects();
  std::lock_guard lock(n.mutex);
  if (auto existing = n.byName[*name].lock()) {
    if (existing->kind() != kind) return Fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    HANDLE h = InsertHandle(existing);
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  std::shared_ptr<Object> object = create();
  n.byName[*name] = object;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(object));
}

HANDLE CreateEventUtf8(BOOL manualReset, BOOL initialState, const std::string* name) {
  return CreateNamed(name, Object::Kind::Event,
                     [&] { return std::make_shared<Event>(manualReset != FALSE, initialState != FALSE); });
}

HANDLE CreateMutexUtf8(BOOL initialOwner, const std::string* name) {
  bool created = false;
  HANDLE h = CreateNamed(name, Object::Kind::Mutex, [&] {
    created = true;
    return std::make_shared<Mutex>();
  });
  // Only the creator of a new mutex takes the initial ownership.
  if (h && created && initialOwner) {
    DWORD error = GetLastError();
    auto m = LookupAs<Mutex>(h, Object::Kind::Mutex);
    PVOID objects[1] = {&m->mutex};
    KrKernel::WaitForObjects(1, objects, WaitAny, 0);
    SetLastError(error);
  }
  return h;
}

// The dispatcher object a handle waits on (events, threads), or null.
PVOID Waitable(const std::shared_ptr<Object>& object) {
  if (!object) return nullptr;
  if (object->kind() == Object::Kind::Event) return &static_cast<Event*>(object.get())->event;
  if (object->kind() == Object::Kind::Thread) return &static_cast<Thread*>(object.get())->exited;
  if (object->kind() == Object::Kind::Mutex) return &static_cast<Mutex*>(object.get())->mutex;
  return nullptr;
}

Sim::Nanos DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return KrKernel::kNoDeadline;
  return Sim::Clock::Instance().Now() + static_cast<Sim::Nanos>(milliseconds) * Sim::kMillisecond;
}

DWORD ToWaitResult(NTSTATUS status, DWORD count) {
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(count))
    return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
  return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
}

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

struct ReferencedObjects {
  std::mutex mutex;
  std::map<PVOID, std::pair<std::shared_ptr<Object>, int>> byObject;
};
ReferencedObjects& GetReferenced() {
  static ReferencedObjects* refs = new ReferencedObjects();
  return *refs;
}

}  // namespace

std::shared_ptr<Object> CurrentThreadObject() { return CurrentThread(); }

PVOID ReferenceDispatcherObject(HANDLE handle, bool eventsOnly) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object || (eventsOnly && object->kind() != Object::Kind::Event)) return nullptr;
  PVOID dispatcher = Waitable(object);
  if (!dispatcher) return nullptr;
  ReferencedObjects& r = GetReferenced();
  std::lock_guard lock(r.mutex);
  auto& entry = r.byObject[dispatcher];
  entry.first = std::move(object);
  ++entry.second;
  return dispatcher;
}

bool DereferenceDispatcherObject(PVOID object) {
  std::shared_ptr<Object> last;  // released outside the lock
  ReferencedObjects& r = GetReferenced();
  std::lock_guard lock(r.mutex);
  auto it = r.byObject.find(object);
  if (it == r.byObject.end()) return false;
  if (--it->second.second == 0) {
    last = std::move(it->second.first);
    r.byObject.erase(it);
  }
  return true;
}

}  // namespace KrWin32

using namespace KrWin32;

// ---- Events and waits

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
  (void)lpEventAttributes;
  std::string name = lpName ? lpName : "";
  return CreateEventUtf8(bManualReset, bInitialState, lpName ? &name : nullptr);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  (void)lpEventAttributes;
  std::string name = lpName ? Narrow(lpName) : "";
  return CreateEventUtf8(bManualReset, bInitialState, lpName ? &name : nullptr);
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  (void)lpMutexAttributes;
  std::string name = lpName ? lpName : "";
  return CreateMutexUtf8(bInitialOwner, lpName ? &name : nullptr);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  (void)lpMutexAttributes;
  std::string name = lpName ? Narrow(lpName) : "";
  return CreateMutexUtf8(bInitialOwner, lpName ? &name : nullptr);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto m = LookupAs<Mutex>(hMutex, Object::Kind::Mutex);
  if (!m) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // Only the owner may release (the kernel would take a release by another
  // thread for a driver bug); the owner field changes only by its owner.
  if (KeReadStateMutex(&m->mutex) > 0 || m->mutex.OwnerThread != KeGetCurrentThread())
    return Fail(ERROR_NOT_OWNER, FALSE);
  KeReleaseMutex(&m->mutex, FALSE);
  return TRUE;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = LookupAs<Event>(hEvent, Object::Kind::Event);
  if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
  KeSetEvent(&event->event, 0, FALSE);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = LookupAs<Event>(hEvent, Object::Kind::Event);
  if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
  KeResetEvent(&event->event);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<Object> object = LookupHandle(hHandle);
  PVOID waitable = Waitable(object);
  if (!waitable) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  PVOID objects[1] = {waitable};
  return ToWaitResult(KrKernel::WaitForObjects(1, objects, WaitAny, DeadlineAfter(dwMilliseconds)), 1);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::shared_ptr<Object> held[MAXIMUM_WAIT_OBJECTS];  // the objects live through the wait
  PVOID objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    held[i] = LookupHandle(lpHandles[i]);
    objects[i] = Waitable(held[i]);
    if (!objects[i]) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    // Waiting for all of one object twice is refused, as on the platform.
    if (bWaitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  NTSTATUS status =
      KrKernel::WaitForObjects(nCount, objects, bWaitAll ? WaitAll : WaitAny, DeadlineAfter(dwMilliseconds));
  if (bWaitAll && status == STATUS_SUCCESS) return WAIT_OBJECT_0;
  return ToWaitResult(status, nCount);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  KrKernel::WaitForObjects(0, nullptr, WaitAny, DeadlineAfter(dwMilliseconds));
}

BOOL WINAPI SwitchToThread() {
  sched_yield();
  return TRUE;
}

// ---- Threads
//
// A thread started here runs as an activity of the simulated clock (from
// the moment it is started or resumed until it ends), and gives the
// activity up only while it blocks in a wait: so a test that advances the
// clock sees a woken thread's work done before time moves on.

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  if (!lpStartAddress) return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  auto thread = std::make_shared<Thread>();
  thread->id = gNextThreadId.fetch_add(4);
  bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
  thread->suspendCount = suspended ? 1 : 0;
  Sim::Clock& clock = Sim::Clock::Instance();
  // The running thread's activity is counted from here, so the clock cannot
  // move on between this call and the thread's first step.
  if (!suspended) clock.HandActivity();
  try {
    std::thread([thread, lpStartAddress, lpParameter] {
      tlThread.thread = thread;
      tlThread.started = true;
      thread->hostId = HostThreadId();
      {
        std::unique_lock lock(thread->mutex);
        thread->resumed.wait(lock, [&] { return thread->suspendCount == 0; });
      }
      Sim::Clock& c = Sim::Clock::Instance();
      c.TakeActivity();  // the count handed over at start or resume
      // A priority set while the thread was suspended applies now.
      if (thread->priority != THREAD_PRIORITY_NORMAL) ApplyHostPriority(thread->hostId, thread->priority);
      thread->exitCode = lpStartAddress(lpParameter);
      // The handle is signalled by tlThread once the thread has ended.
    }).detach();
  } catch (const std::system_error&) {
    if (!suspended) clock.WithdrawActivity();
    return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  if (lpThreadId) *lpThreadId = thread->id;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(thread));
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto thread = LookupAs<Thread>(hThread, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  std::lock_guard lock(thread->mutex);
  DWORD previous = thread->suspendCount;
  if (previous > 0 && --thread->suspendCount == 0) {
    Sim::Clock::Instance().HandActivity();
    thread->resumed.notify_all();
  }
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = LookupAs<Thread>(hThread, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!lpExitCode) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *lpExitCode = thread->exitCode;
  return TRUE;
}

HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD WINAPI GetCurrentThreadId() { return CurrentThread()->id; }

DWORD WINAPI GetThreadId(HANDLE Thread_) {
  auto thread = LookupAs<Thread>(Thread_, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, DWORD{0});
  return thread->id;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  auto thread = LookupAs<Thread>(hThread, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  thread->priority = nPriority;
  // The host applies it where this process may (the platform's answer does
  // not depend on it).
  ApplyHostPriority(thread->hostId, nPriority);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  auto thread = LookupAs<Thread>(hThread, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, static_cast<int>(THREAD_PRIORITY_ERROR_RETURN));
  return thread->priority;
}

BOOL WINAPI SetThreadPriorityBoost(HANDLE hThread, BOOL bDisablePriorityBoost) {
  auto thread = LookupAs<Thread>(hThread, Object::Kind::Thread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
  thread->boostDisabled = bDisablePriorityBoost != FALSE;
  return TRUE;
}

// ---- Critical sections (recursive, as the platform's)

namespace {
struct CriticalSectionLock {
  std::recursive_mutex mutex;
};
CriticalSectionLock* LockOf(LPCRITICAL_SECTION cs) { return static_cast<CriticalSectionLock*>(cs->DebugInfo); }
HANDLE CurrentOwner() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId())); }
}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  *lpCriticalSection = RTL_CRITICAL_SECTION{};
  lpCriticalSection->DebugInfo = new CriticalSectionLock();
  lpCriticalSection->LockCount = -1;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  InitializeCriticalSection(lpCriticalSection);
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete LockOf(lpCriticalSection);
  lpCriticalSection->DebugInfo = nullptr;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  LockOf(lpCriticalSection)->mutex.lock();
  lpCriticalSection->OwningThread = CurrentOwner();
  ++lpCriticalSection->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!LockOf(lpCriticalSection)->mutex.try_lock()) return FALSE;
  lpCriticalSection->OwningThread = CurrentOwner();
  ++lpCriticalSection->RecursionCount;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Leaving a section the thread does not hold would be undefined below; it
  // is ignored.
  if (lpCriticalSection->OwningThread != CurrentOwner() || lpCriticalSection->RecursionCount <= 0) return;
  if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
  LockOf(lpCriticalSection)->mutex.unlock();
}

// ---- Interlocked singly linked lists
//
// The header is {depth:16, sequence:48} and the first entry's address,
// swapped as one 16-byte unit, so a pop that raced with a pop and a push of
// the same entry (ABA) fails and retries.

namespace {
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef unsigned __int128 U128;  // {depth:16, sequence:48} below the first entry's address
constexpr int kAddressShift = 64;
#else
typedef uint64_t U128;  // a 32-bit process: {depth:16, sequence:16} below the address
constexpr int kAddressShift = 32;
#endif
constexpr uint64_t kDsMask = kAddressShift == 64 ? ~uint64_t{0} : 0xFFFFFFFFu;

U128 Pack(uint64_t depthSequence, PSLIST_ENTRY first) {
  return (static_cast<U128>(reinterpret_cast<uintptr_t>(first)) << kAddressShift) | (depthSequence & kDsMask);
}
uint64_t DepthSequence(U128 v) { return static_cast<uint64_t>(v) & kDsMask; }
PSLIST_ENTRY First(U128 v) {
  return reinterpret_cast<PSLIST_ENTRY>(static_cast<uintptr_t>(v >> kAddressShift));
}
uint64_t Depth(uint64_t ds) { return ds & 0xFFFF; }
uint64_t Sequence(uint64_t ds) { return ds >> 16; }
uint64_t MakeDs(uint64_t depth, uint64_t sequence) { return ((depth & 0xFFFF) | (sequence << 16)) & kDsMask; }

U128* Raw(PSLIST_HEADER head) { return reinterpret_cast<U128*>(head); }
U128 Read(PSLIST_HEADER head) { return __sync_val_compare_and_swap(Raw(head), U128{0}, U128{0}); }
bool Swap(PSLIST_HEADER head, U128 expected, U128 desired) {
  return __sync_bool_compare_and_swap(Raw(head), expected, desired);
}
}  // namespace

void WINAPI InitializeSListHead(PSLIST_HEADER ListHead) {
  ListHead->Alignment = 0;
  ListHead->Region = 0;
}

PSLIST_ENTRY WINAPI InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  for (;;) {
    U128 old = Read(ListHead);
    uint64_t ds = DepthSequence(old);
    ListEntry->Next = First(old);
    if (Swap(ListHead, old, Pack(MakeDs(Depth(ds) + 1, Sequence(ds) + 1), ListEntry))) return First(old);
  }
}

PSLIST_ENTRY WINAPI InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  for (;;) {
    U128 old = Read(ListHead);
    PSLIST_ENTRY first = First(old);
    if (!first) return nullptr;
    uint64_t ds = DepthSequence(old);
    PSLIST_ENTRY next = __atomic_load_n(&first->Next, __ATOMIC_ACQUIRE);
    if (Swap(ListHead, old, Pack(MakeDs(Depth(ds) - 1, Sequence(ds) + 1), next))) return first;
  }
}

PSLIST_ENTRY WINAPI InterlockedFlushSList(PSLIST_HEADER ListHead) {
  for (;;) {
    U128 old = Read(ListHead);
    if (!First(old)) return nullptr;
    uint64_t ds = DepthSequence(old);
    if (Swap(ListHead, old, Pack(MakeDs(0, Sequence(ds) + 1), nullptr))) return First(old);
  }
}

USHORT WINAPI QueryDepthSList(PSLIST_HEADER ListHead) {
  return static_cast<USHORT>(Depth(DepthSequence(Read(ListHead))));
}
