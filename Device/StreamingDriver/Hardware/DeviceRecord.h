// The part of the driver's per-device record that the timers and work items
// rely on: the device object (work items are allocated on it), the remove
// lock that every tick and queued item holds while it runs, and the PnP
// state. The KS device object extends it.
#pragma once

#include "ntddk.h"

constexpr LONG kDeviceStateStarted = 1;

struct DeviceRecord {
  PDEVICE_OBJECT deviceObject = nullptr;
  IO_REMOVE_LOCK removeLock{};
  volatile LONG state = 0;  // kDeviceStateStarted while the device runs
};
