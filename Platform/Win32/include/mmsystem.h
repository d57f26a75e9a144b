// winmm's timer calls over the simulated clock.
#pragma once

#include "windows.h"

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_BASE 96
#define TIMERR_NOCANDO (TIMERR_BASE + 1)
#define TIMERR_STRUCT (TIMERR_BASE + 33)

// Requests a timer resolution of uPeriod ms (1 to 1000000); each request is
// to be ended by timeEndPeriod with the same period. The simulated clock has
// no resolution of its own: the requests are counted (kr_win32.h).
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
// Milliseconds since the machine booted (wraps after 2^32 ms).
DWORD WINAPI timeGetTime();
