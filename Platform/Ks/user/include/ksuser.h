// User-mode Kernel Streaming: creating a pin on an open filter.
#pragma once

#include "ks.h"
#include "windows.h"

// Connect is followed in memory by the connection's KSDATAFORMAT (its
// FormatSize bytes). Returns a Win32 error code; *ConnectionHandle is the
// pin's handle, for property, event and stream requests, closed with
// CloseHandle.
DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                         PHANDLE ConnectionHandle);
