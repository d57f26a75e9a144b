// The system timer resolution (ExSetTimerResolution). Kept apart from wdm.h:
// the simulated clock has no tick to change, so the stand-in only keeps the
// requests (a test can see whether a driver still holds one).
#pragma once

#include "wdm.h"

// DesiredTime in 100 ns units; SetResolution FALSE gives back the caller's
// earlier request. Answers the resolution now in force.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

namespace KrKernel {
// Requests of a finer timer resolution not yet given back.
LONG TimerResolutionRequests();
}  // namespace KrKernel
