// Thread priorities applied to the host's scheduler, where this process
// may: the time-critical level runs SCHED_FIFO within RLIMIT_RTPRIO, every
// other level (and the time-critical one without a real-time allowance) a
// nice value. What the host refuses leaves the thread as it was, and is said
// once on the debug output.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Win32Internal.h"

namespace KrWin32 {

namespace {

constexpr int kFifoPriority = 10;  // the highest this layer asks for

int NiceOf(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -15;
    default: return 0;
  }
}

std::atomic<bool> gRefusalSaid{false};

void SayRefusedOnce() {
  if (gRefusalSaid.exchange(true)) return;
  OutputDebugStringA("thread priority: the host does not let this process raise a thread's priority; it keeps "
                     "the priority it has\n");
}

}  // namespace

long HostThreadId() { return ::syscall(SYS_gettid); }

int HostFifoPriorityAllowed() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return 0;
  return limit.rlim_cur >= rlim_t(kFifoPriority) ? kFifoPriority : int(limit.rlim_cur);
}

bool ApplyHostPriority(long tid, int priority) {
  if (tid <= 0) return false;
  sched_param param{};
  const int fifo = priority == THREAD_PRIORITY_TIME_CRITICAL ? HostFifoPriorityAllowed() : 0;
  if (fifo > 0) {
    param.sched_priority = fifo;
    if (::sched_setscheduler(pid_t(tid), SCHED_FIFO, &param) == 0) return true;
  }
  param.sched_priority = 0;
  const bool other = ::sched_setscheduler(pid_t(tid), SCHED_OTHER, &param) == 0;
  const bool niced = ::setpriority(PRIO_PROCESS, id_t(tid), NiceOf(priority)) == 0;
  if (other && niced) return true;
  SayRefusedOnce();
  return false;
}

void ResetHostPriorityNotice() { gRefusalSaid = false; }

}  // namespace KrWin32
