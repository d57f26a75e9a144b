// The KR4400 itself: its product table, its configuration, its clock source,
// its names and identifiers, and the USB device core it embeds.
#pragma once

#include "DeviceBase.h"
#include "UsbDeviceCore.h"

constexpr USHORT kKr4400VendorId = 0x2B7A;
constexpr USHORT kKr4400ProductId = 0x4400;

// The device's interface table: audio control, the two streaming interfaces
// at alternate 1, MIDI streaming at alternate 0.
extern const UsbInterfaceTable kKr4400InterfaceTable;

class DeviceModel : public DeviceBase {
 public:
  DeviceModel(DeviceOwner* owner, PCWSTR registryPath);
  ~DeviceModel() override;

  NTSTATUS Start() override;                                 // 2
  PCWSTR GetHardwareId() override;                           // 10
  ULONG GetClockSources(ClockSourceList* list) override;     // 23
  NTSTATUS SelectClockSource(ULONG index) override;          // 24
  UsbDeviceCore* GetCore() override { return &core_; }       // 53
  UsbDeviceCore* GetUsbCore() override { return &core_; }    // 54

  // Binds the core to the owner's USB stack (once, after construction).
  NTSTATUS Bind();

 private:
  UsbDeviceCore core_;
};
