// Streaming: start and stop, the buffer-switch thread that waits on the
// driver's two half-buffer events, the time information given to the host,
// the status poll that turns the driver's pending bits into host messages,
// and the reset thread that waits for the driver's reset event.
#include <mutex>

#include "AsioMultiDevice.h"
#include "avrt.h"
#include "mmsystem.h"

namespace Vantor {

using namespace DriverControl;

namespace {

ASIOSamples Split(ULONG64 value) { return ASIOSamples{static_cast<ULONG>(value >> 32), static_cast<ULONG>(value)}; }
ULONG64 Join(ULONG hi, ULONG lo) { return (static_cast<ULONG64>(hi) << 32) | lo; }

// A performance-counter value in nanoseconds.
ULONG64 CounterToNanos(LONGLONG counter) {
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 || counter < 0) return 0;
  auto ticks = static_cast<ULONG64>(counter);
  auto f = static_cast<ULONG64>(frequency.QuadPart);
  return ticks / f * 1000000000ull + ticks % f * 1000000000ull / f;
}

// Shared by every buffer-switch thread of the process: the count of those
// running, the scheduler module and its entry points.
using SetCharacteristicsFn = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using RevertFn = BOOL(WINAPI*)(HANDLE);
using SetPriorityFn = BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY);
struct Scheduler {
  std::mutex lock;
  LONG threads = 0;
  HMODULE avrt = nullptr;
  SetCharacteristicsFn setCharacteristics = nullptr;
  RevertFn revert = nullptr;
  SetPriorityFn setPriority = nullptr;
};
Scheduler& TheScheduler() {
  static Scheduler scheduler;
  return scheduler;
}

struct SchedulerEntry {
  SetCharacteristicsFn setCharacteristics;
  RevertFn revert;
  SetPriorityFn setPriority;
};

SchedulerEntry JoinScheduler() {
  Scheduler& s = TheScheduler();
  std::lock_guard guard(s.lock);
  if (s.threads++ == 0) {
    timeBeginPeriod(1);
    // The system's own module only, never one planted beside the host.
    s.avrt = LoadLibraryExA("avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (s.avrt) {
      s.setCharacteristics =
          reinterpret_cast<SetCharacteristicsFn>(GetProcAddress(s.avrt, "AvSetMmThreadCharacteristicsA"));
      s.revert = reinterpret_cast<RevertFn>(GetProcAddress(s.avrt, "AvRevertMmThreadCharacteristics"));
      s.setPriority = reinterpret_cast<SetPriorityFn>(GetProcAddress(s.avrt, "AvSetMmThreadPriority"));
    }
  }
  return SchedulerEntry{s.setCharacteristics, s.revert, s.setPriority};
}

void LeaveScheduler() {
  Scheduler& s = TheScheduler();
  std::lock_guard guard(s.lock);
  if (--s.threads != 0) return;
  if (s.avrt) FreeLibrary(s.avrt);
  s.avrt = nullptr;
  s.setCharacteristics = nullptr;
  s.revert = nullptr;
  s.setPriority = nullptr;
  timeEndPeriod(1);
}

class StreamGuard {
 public:
  explicit StreamGuard(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~StreamGuard() { LeaveCriticalSection(lock_); }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace

LONG AsioMultiDevice::RunningSwitchThreads() {
  Scheduler& s = TheScheduler();
  std::lock_guard guard(s.lock);
  return s.threads;
}

// ---------------------------------------------------------------------------
// start and stop

ASIOError AsioMultiDevice::start() {
  StreamGuard guard(&streamLock_);
  // Already streaming: nothing changes (a second thread would take the
  // first one's events).
  if (switchThread_ && !stopRequested_) return ASE_OK;
  // A thread stopped from its own callback is joined now.
  if (switchThread_) EndSwitchThread();

  sampleCounter_ = 0;
  refusedReports_ = 0;
  switchCount_ = 0;
  if (!MasterOpen()) return ASE_HWMalfunction;
  if (!callbacks_) return ASE_NotPresent;

  running_ = false;
  stopRequested_ = false;
  threadStarted_ = false;
  events_[0] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  events_[1] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!events_[0] || !events_[1]) {
    CloseNotifyEvents();
    return ASE_HWMalfunction;
  }
  KsSetNotifyEvents(clockMaster_, events_[0], events_[1]);
  expected_ = 1;
  DWORD id = 0;
  switchThread_ = CreateThread(nullptr, 0, SwitchThreadMain, this, 0, &id);
  if (!switchThread_) {
    KsReleaseNotifyEvents(clockMaster_);
    CloseNotifyEvents();
    return ASE_HWMalfunction;
  }
  switchThreadId_ = id;
  while (!threadStarted_) {
    if (WaitForSingleObject(switchThread_, 0) == WAIT_OBJECT_0) {
      // Ended before it reported: nothing to stream with.
      EndSwitchThread();
      return ASE_HWMalfunction;
    }
    Sleep(0);
  }
  running_ = true;
  lastStatus_ = 0;
  if (!KsStart(clockMaster_)) {
    running_ = false;
    EndSwitchThread();
    return ASE_HWMalfunction;
  }
  // A start takes up what changed while stopped (the per-device setting).
  CheckLatencies();
  return ASE_OK;
}

ASIOError AsioMultiDevice::stop() {
  if (switchThreadId_ != 0 && GetCurrentThreadId() == switchThreadId_) {
    // From a host callback on the buffer-switch thread: it leaves its loop
    // when the callback returns; the next start, stop or disposeBuffers on
    // another thread joins it and closes the events.
    running_ = false;
    bool open = MasterOpen();
    if (open) KsStop(clockMaster_);
    stopRequested_ = true;
    return open ? ASE_OK : ASE_HWMalfunction;
  }
  StreamGuard guard(&streamLock_);
  running_ = false;
  bool open = MasterOpen();
  if (open) KsStop(clockMaster_);
  // With the master closed the thread is still stopped and joined before
  // its events go.
  EndSwitchThread();
  return open ? ASE_OK : ASE_HWMalfunction;
}

void AsioMultiDevice::EndSwitchThread() {
  stopRequested_ = true;
  if (events_[0] && events_[1]) {
    if (MasterOpen()) KsReleaseNotifyEvents(clockMaster_);
    SetEvent(events_[0]);
    SetEvent(events_[1]);
  }
  if (switchThread_) {
    if (GetCurrentThreadId() == switchThreadId_) return;  // never joins itself
    WaitForSingleObject(switchThread_, INFINITE);
    CloseHandle(switchThread_);
    switchThread_ = nullptr;
    switchThreadId_ = 0;
  }
  CloseNotifyEvents();
}

void AsioMultiDevice::CloseNotifyEvents() {
  for (HANDLE& event : events_) {
    if (event) CloseHandle(event);
    event = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The buffer-switch thread

DWORD WINAPI AsioMultiDevice::SwitchThreadMain(LPVOID self) {
  static_cast<AsioMultiDevice*>(self)->SwitchThreadRun();
  return 0;
}

void AsioMultiDevice::SwitchThreadRun() {
  SchedulerEntry scheduler = JoinScheduler();
  HANDLE task = nullptr;
  if (scheduler.setCharacteristics) {
    DWORD taskIndex = 0;
    task = scheduler.setCharacteristics("Pro Audio", &taskIndex);
    if (task && scheduler.setPriority) scheduler.setPriority(task, AVRT_PRIORITY_CRITICAL);
  } else {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  }
  StreamPosition position{};
  KsGetPosition(clockMaster_, &position);
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  threadStarted_ = true;

  while (!stopRequested_) {
    DWORD r = WaitForMultipleObjects(2, events_, FALSE, INFINITE);
    if (!running_) continue;
    if (stopRequested_) break;
    InterlockedIncrement(&switchCount_);
    LONG taken = r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 ? static_cast<LONG>(r - WAIT_OBJECT_0) : expected_;
    if (taken != expected_ && WaitForSingleObject(events_[expected_], 0) == WAIT_OBJECT_0) {
      // Both halves were signalled: the expected one goes first (the test
      // consumed it) and the other stays for the next round.
      SetEvent(events_[taken]);
      taken = expected_;
    }
    taken_ = taken;
    expected_ = taken == 0 ? 1 : 0;
    if (KsGetPosition(clockMaster_, &position)) keptPosition_ = position.Position;
    QueryPerformanceCounter(&counter);
    keptCounter_ = counter.QuadPart;
    DeliverBufferSwitch(taken == 0 ? 1 : 0);
  }

  if (task && scheduler.revert) scheduler.revert(task);
  LeaveScheduler();
}

void AsioMultiDevice::DeliverBufferSwitch(LONG half) {
  ASIOCallbacks* callbacks = callbacks_;
  if (!running_ || !callbacks) return;
  lastHalf_ = half;
  switchTime_ = GetAsioSystemTime();
  sampleCounter_ += bufferSize_;

  ULONG64 samples;
  ULONG64 nanos;
  if (livePosition_) {
    samples = keptPosition_;
    nanos = CounterToNanos(keptCounter_);
  } else {
    samples = sampleCounter_;
    nanos = Join(switchTime_.hi, switchTime_.lo);
  }
  lastPosition_ = samples;
  lastTime_ = nanos;

  if (timeInfoMode_ && callbacks->bufferSwitchTimeInfo) {
    ASIOSamples s = Split(samples);
    ASIOSamples t = Split(nanos);
    asioTime_.timeInfo.samplePosition = s;
    asioTime_.timeInfo.systemTime = ASIOTimeStamp{t.hi, t.lo};
    asioTime_.timeCode.timeCodeSamples = s;
    callbacks->bufferSwitchTimeInfo(&asioTime_, half, ASIOTrue);
    asioTime_.timeInfo.flags &= ~static_cast<ASIOULong>(kSampleRateChanged | kClockSourceChanged);
  } else if (callbacks->bufferSwitch) {
    callbacks->bufferSwitch(half, ASIOTrue);
  }
  if (!outputReadyUsed_) StatusPoll(half);
}

void AsioMultiDevice::StatusPoll(LONG half) {
  if (!MasterOpen() || !running_) return;
  if (KsBufferDone(clockMaster_, half ? 1 : 0)) {
    lastStatus_ = 0;
    return;
  }
  ULONG bits = 0;
  if (!KsGetStatus(clockMaster_, &bits)) return;
  ++refusedReports_;
  if (bits == lastStatus_) return;
  ASIOCallbacks* callbacks = callbacks_;
  auto message = callbacks ? callbacks->asioMessage : nullptr;
  if (message) {
    if (bits & kStatusBufferSizeChanged) {
      BufferSizes sizes{};
      // Without the new size the host can only start over.
      if (!KsGetBufferSizes(clockMaster_, &sizes) ||
          message(kAsioBufferSizeChange, static_cast<ASIOLong>(sizes.Preferred), nullptr, nullptr) == 0)
        message(kAsioResetRequest, 0, nullptr, nullptr);
      // The latencies count the buffer.
      CheckLatencies();
    }
    if (bits & kStatusResetNeeded) message(kAsioResetRequest, 0, nullptr, nullptr);
    if (vendorMode_) {
      if (bits & kStatusClockStatus2) message(208, 0, nullptr, nullptr);
      if (bits & kStatusClockStatus0) message(209, 0, nullptr, nullptr);
      if (pt05Value_ != 0) {
        if (bits & kStatusTimeCode1) message(201, 0, nullptr, nullptr);
        if (bits & kStatusTimeCode2) message(204, 0, nullptr, nullptr);
        if (bits & kStatusTimeCode4) message(205, 0, nullptr, nullptr);
        if (bits & kStatusTimeCode8) message(206, 0, nullptr, nullptr);
      }
    }
  }
  lastStatus_ = bits;
}

ASIOError AsioMultiDevice::outputReady() {
  outputReadyUsed_ = true;
  if (running_ && callbacks_) StatusPoll(lastHalf_);
  return ASE_OK;
}

ASIOError AsioMultiDevice::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  if (!sPos || !tStamp) return ASE_InvalidParameter;
  if (livePosition_) {
    if (!MasterOpen()) return ASE_HWMalfunction;
    StreamPosition position{};
    if (KsGetPosition(clockMaster_, &position)) {
      *sPos = Split(position.Position);
      // The driver's time is in 100 ns units; the host's in nanoseconds.
      ASIOSamples time = Split(position.Time * 100);
      *tStamp = ASIOTimeStamp{time.hi, time.lo};
      return ASE_OK;
    }
  }
  *sPos = Split(lastPosition_);
  ASIOSamples time = Split(lastTime_);
  *tStamp = ASIOTimeStamp{time.hi, time.lo};
  return ASE_OK;
}

// ---------------------------------------------------------------------------
// The reset thread

bool AsioMultiDevice::StartResetThread() {
  InterlockedExchange(&resetStopping_, 0);
  resetEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!resetEvent_) return false;
  DWORD id = 0;
  resetThread_ = CreateThread(nullptr, 0, ResetThreadMain, this, 0, &id);
  if (!resetThread_) {
    CloseHandle(resetEvent_);
    resetEvent_ = nullptr;
    return false;
  }
  resetThreadId_ = id;
  // A device that cannot take the event could not ask for a reset: that is
  // a failed start.
  bool registered = true;
  for (int i = 0; i < devicesFound_; ++i)
    if (slots_[i].active && !KsSetResetEvent(i, resetEvent_)) registered = false;
  if (!registered) {
    StopResetThread();
    return false;
  }
  return true;
}

void AsioMultiDevice::StopResetThread() {
  InterlockedExchange(&resetStopping_, 1);
  for (int i = 0; i < devicesFound_; ++i) KsReleaseResetEvent(i);
  if (resetEvent_ && resetThread_) SetEvent(resetEvent_);
  if (resetThread_) {
    // The object may go on the reset thread itself (the host's last Release
    // from its reset callback): that thread is not waited for.
    if (GetCurrentThreadId() != resetThreadId_) WaitForSingleObject(resetThread_, INFINITE);
    CloseHandle(resetThread_);
    resetThread_ = nullptr;
    resetThreadId_ = 0;
  }
  if (resetEvent_) {
    CloseHandle(resetEvent_);
    resetEvent_ = nullptr;
  }
}

DWORD WINAPI AsioMultiDevice::ResetThreadMain(LPVOID self) {
  static_cast<AsioMultiDevice*>(self)->ResetThreadRun();
  return 0;
}

void AsioMultiDevice::ResetThreadRun() {
  WaitForSingleObject(resetEvent_, INFINITE);
  if (resetStopping_) return;
  // A reference for the handling: the host may release the object from its
  // reset callback. An object already going is left alone.
  EnterCriticalSection(&lock_);
  bool held = !destroying_ && TryAddRef();
  LeaveCriticalSection(&lock_);
  if (!held) return;

  bool initialised = initialised_;
  ASIOCallbacks* callbacks = callbacks_;
  bool vendor = vendorMode_;
  // Streaming stops and the devices close before the host hears of it.
  if (initialised && running_) stop();
  for (int i = 0; i < devicesFound_; ++i) KsReleaseResetEvent(i);
  CloseDevices();
  if (initialised && callbacks && callbacks->asioMessage) {
    callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    if (vendor) callbacks->asioMessage(207, 0, nullptr, nullptr);
  }
  NonDelegatingRelease();  // may destroy the object: nothing of it is used after
}

}  // namespace Vantor
