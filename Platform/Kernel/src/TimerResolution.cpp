// ExSetTimerResolution: the requests are counted; the finest one asked for
// while any is held is the resolution in force.
#include <atomic>

#include "kr_ex_timer.h"
#include "kr_kernel_sim.h"

namespace {
std::atomic<LONG> requests{0};
std::atomic<ULONG> finest{KrKernel::kTimeIncrement};
}  // namespace

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  if (SetResolution) {
    ++requests;
    ULONG now = finest.load();
    while (DesiredTime && DesiredTime < now && !finest.compare_exchange_weak(now, DesiredTime)) {
    }
    return finest.load();
  }
  if (requests.load() > 0 && --requests == 0) finest = KrKernel::kTimeIncrement;
  return finest.load();
}

namespace KrKernel {
LONG TimerResolutionRequests() { return requests.load(); }
}  // namespace KrKernel
