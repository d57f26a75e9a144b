// What the device model needs of the KS device object that owns it: the
// per-device record (device object, remove lock, PnP state) with the USB
// stack the device sits on, and the event sink that the model calls when the
// clock, the configuration or the rate changes and when the device has
// started.
#pragma once

#include "DeviceRecord.h"

// The owner of a device model. The KS device object extends it.
struct DeviceOwner : DeviceRecord {
  PDEVICE_OBJECT lowerDevice = nullptr;     // where USB requests go
  PDEVICE_OBJECT physicalDevice = nullptr;  // the device's properties
};

// The 12-byte current-clock record: {0, 1, clock source index}.
struct ClockSourceInfo {
  ULONG reserved;
  ULONG count;
  ULONG index;
};
static_assert(sizeof(ClockSourceInfo) == 12);

// The device event sink, in slot order.
class DeviceEventSink {
 public:
  virtual void OnClockChanged(const ClockSourceInfo& clockInfo, ULONG clockStatus, ULONG rate) = 0;
  virtual void OnConfigurationChanged() = 0;
  virtual void OnRateChanged() = 0;
  virtual void OnStarted() = 0;

 protected:
  ~DeviceEventSink() = default;
};
