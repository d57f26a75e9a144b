// The multimedia class scheduler's calls (avrt.dll). The module exists here
// as a shared library the program loads by name ("avrt.dll"); a test can make
// it absent (kr_win32.h).
#pragma once

#include "windows.h"

typedef enum _AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW,
  AVRT_PRIORITY_NORMAL,
  AVRT_PRIORITY_HIGH,
  AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY,
    *PAVRT_PRIORITY;

#define ERROR_INVALID_TASK_NAME 1550L
#define ERROR_INVALID_TASK_INDEX 1551L

// Joins the calling thread to a task ("Audio", "Capture", "Distribution",
// "Games", "Playback", "Pro Audio", "Window Manager"). *TaskIndex 0 asks for
// a new task index, which is returned there. Null on failure (last error).
extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
extern "C" BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
extern "C" BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
