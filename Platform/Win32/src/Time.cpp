// Time on the simulated clock (performance counter, tick counts, winmm) and
// the records of timer periods and MMCSS tasks.
#include <map>
#include <set>

#include "SimClock.h"
#include "Win32Internal.h"
#include "avrt.h"
#include "kr_win32.h"
#include "mmsystem.h"

namespace KrWin32 {

namespace {

// Has to divide Sim::kSecond evenly, because QueryPerformanceCounter divides clock nanoseconds by
// the quotient of the two.
constexpr LONGLONG kCounterFrequency = 10000000;  // 100 ns ticks, as the kernel's counter

// The mutex guards all the other members. tasks and hostIds gain and lose entries together under
// the same handle, while threads is keyed by thread id, so a thread's record can be read without
// its handle.
struct TimeState {
  std::mutex mutex;
  std::multiset<UINT> periods;
  std::map<uintptr_t, DWORD> tasks;  // MMCSS handle -> thread id
  std::map<uintptr_t, long> hostIds;  // MMCSS handle -> the host's thread id
  std::map<DWORD, MmcssRecord> threads;
  uintptr_t nextTask = 0x7000;
  DWORD nextTaskIndex = 1;
};

// The state is allocated once and not destroyed, so calls made while static objects are torn down
// still find it.
TimeState& GetTime() {
  static TimeState* state = new TimeState();
  return *state;
}

// The host level of a thread in a task: joining raises it to the highest
// ordinary level, the high and critical task priorities to the time-critical
// one, the low ones leave it normal.
int HostLevelOfTask(int avrtPriority) {
  if (avrtPriority >= AVRT_PRIORITY_HIGH) return THREAD_PRIORITY_TIME_CRITICAL;
  if (avrtPriority == AVRT_PRIORITY_NORMAL) return THREAD_PRIORITY_HIGHEST;
  return THREAD_PRIORITY_NORMAL;
}

Sim::Nanos Now() { return Sim::Clock::Instance().Now(); }

}  // namespace

std::vector<UINT> TimerPeriods() {
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  return std::vector<UINT>(t.periods.begin(), t.periods.end());
}

MmcssRecord ThreadMmcss(DWORD threadId) {
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  auto it = t.threads.find(threadId);
  return it == t.threads.end() ? MmcssRecord{} : it->second;
}

// Both checks come before the lock and the index update, so a refused join leaves *taskIndex and
// the records as they were.
HANDLE MmcssJoin(const std::string& task, DWORD* taskIndex) {
  static const char* const kTasks[] = {"Audio", "Capture", "Distribution", "Games",
                                        "Playback", "Pro Audio", "Window Manager"};
  if (!taskIndex) return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  bool known = false;
  for (const char* k : kTasks) known = known || FoldCase(k) == FoldCase(task);
  if (!known) return Fail(ERROR_INVALID_TASK_NAME, static_cast<HANDLE>(nullptr));
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  // A nonzero index passes through unchanged, so several threads can join under one index. With 0,
  // the first join gets 1 and the next 2.
  if (*taskIndex == 0) *taskIndex = t.nextTaskIndex++;
  DWORD thread = GetCurrentThreadId();
  uintptr_t handle = t.nextTask;
  t.nextTask += 4;
  t.tasks[handle] = thread;
  // Kept from the join, so that later calls change the joined thread's host priority whichever
  // thread makes them.
  t.hostIds[handle] = HostThreadId();
  t.threads[thread] = MmcssRecord{task, AVRT_PRIORITY_NORMAL};
  ApplyHostPriority(t.hostIds[handle], HostLevelOfTask(AVRT_PRIORITY_NORMAL));
  return reinterpret_cast<HANDLE>(handle);
}

bool MmcssSetPriority(HANDLE task, int priority) {
  if (priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL)
    return Fail(ERROR_INVALID_PARAMETER, false);
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  auto it = t.tasks.find(reinterpret_cast<uintptr_t>(task));
  if (it == t.tasks.end()) return Fail(ERROR_INVALID_HANDLE, false);
  t.threads[it->second].priority = priority;
  ApplyHostPriority(t.hostIds[it->first], HostLevelOfTask(priority));
  return true;
}

bool MmcssRevert(HANDLE task) {
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  auto it = t.tasks.find(reinterpret_cast<uintptr_t>(task));
  if (it == t.tasks.end()) return Fail(ERROR_INVALID_HANDLE, false);
  ApplyHostPriority(t.hostIds[it->first], THREAD_PRIORITY_NORMAL);
  t.hostIds.erase(it->first);
  t.threads.erase(it->second);
  // Goes last, because erasing the entry invalidates the iterator that the lines above still read.
  t.tasks.erase(it);
  return true;
}

}  // namespace KrWin32

using namespace KrWin32;

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The divisor is 1000000000 / 10000000 = 100, so a clock at 1500000 ns reads as 15000 counts.
  lpPerformanceCount->QuadPart = Now() / (Sim::kSecond / kCounterFrequency);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  lpFrequency->QuadPart = kCounterFrequency;
  return TRUE;
}

ULONGLONG WINAPI GetTickCount64() { return static_cast<ULONGLONG>(Now() / Sim::kMillisecond); }
// The cast keeps the low 32 bits, so the count wraps to 0 after 4294967296 ms, about 49.7 days.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD WINAPI timeGetTime() { return static_cast<DWORD>(GetTickCount64()); }

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < 1 || uPeriod > 1000000) return TIMERR_NOCANDO;
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  t.periods.insert(uPeriod);
  return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
  TimeState& t = GetTime();
  std::lock_guard lock(t.mutex);
  auto it = t.periods.find(uPeriod);
  if (it == t.periods.end()) return TIMERR_NOCANDO;
  // Erasing by iterator drops one entry, where erasing by value would drop its equals too. After
  // two begins of 5 and one end, one 5 remains.
  t.periods.erase(it);
  return TIMERR_NOERROR;
}
