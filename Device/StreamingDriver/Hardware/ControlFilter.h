// The control filter: the driver's private door for user-mode clients. It
// carries no data through pins; everything goes through the private
// property sets (driver control, stream client, extension, MIDI client) and
// the three private event sets of DriverControlProtocol.h.
//
// Each open has its own ControlFilterContext: its reset event, its direct
// client (the host half-buffers, DirectClientStream.h), its vendor-client
// mark and its MIDI client. The device object keeps the list of opens; a
// driver-wide buffer size and current rate are shared by all of them.
#pragma once

#include <ks.h>

#include <new>

#include "DeviceObject.h"
#include "ControlFilterStream.h"
#include "DirectClientStream.h"
#include "DriverControlProtocol.h"

constexpr ULONG kTagControlFilter = PoolTag("PcNw");

// What the version property reports.
constexpr ULONG kDriverReady = 7;
constexpr ULONG kDriverVersion = 3502;

// A part of an open that lives with its own handlers (the MIDI client):
// destroyed with the open, before its direct client. Parts live in the
// tagged pool (a failed allocation makes new give null).
class ControlFilterPart {
 public:
  virtual ~ControlFilterPart() = default;
  static void* operator new(size_t size) noexcept {
    return ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagControlFilter);
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
  static void operator delete(void* block) noexcept {
    if (block) ExFreePoolWithTag(block, kTagControlFilter);
  }
  static void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
};

class ControlFilterContext final : public DirectClientDevice {
 public:
  ControlFilterContext(PKSFILTER filter, DeviceObject* device);
  ~ControlFilterContext();
  ControlFilterContext(const ControlFilterContext&) = delete;
  ControlFilterContext& operator=(const ControlFilterContext&) = delete;

  // The open a property request was sent to; null without a filter or a
  // context (the handlers then answer STATUS_INVALID_PARAMETER_1).
  static ControlFilterContext* FromIrp(PIRP irp);
  static ControlFilterContext* FromFilter(PKSFILTER filter);

  // The model when it exists; the model when it also reports the device
  // started ("ready").
  DeviceModel* Model() const { return device ? device->model : nullptr; }
  DeviceModel* ReadyModel() const;
  AudioInterface* Audio() const { return device ? device->audio : nullptr; }
  // The open's direct client (null without an audio interface).
  DirectClientStream* Direct() const { return stream ? &stream->Direct() : nullptr; }

  // The buffer-size GET.
  ULONG BufferSize() const;

  // A user event handle of the request's caller, referenced as an event for
  // EVENT_MODIFY_STATE (a 32-bit caller's 4-byte handle sign-extended).
  static HANDLE ReadHandle(PIRP irp, const void* data);

  // The direct client's device.
  bool IsPnpStarted() override;
  bool IsModelStarted() override;
  ULONG PollClockStatus() override;
  void RaiseControlEvent() override;
  ULONG DriverBufferSize() override;
  void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) override;
  void OnClientRecord(ClientRecord* record) override;

  PKSFILTER filter;
  DeviceObject* device;
  ControlClient* node = nullptr;  // this open's entry in the device's list
  HANDLE resetHandle = nullptr;
  PRKEVENT resetEvent = nullptr;
  PFILE_OBJECT resetFile = nullptr;
  ControlStreamClient* stream = nullptr;  // null without an audio interface
  ULONG ownBufferSize = 0;               // the open's own size in frames (0: none)
  UCHAR vendorClient = 0;
  ControlFilterPart* midiClient = nullptr;
};

// Every open of the device's control filter, in list order, at
// PASSIVE_LEVEL: no open comes or goes meanwhile (the list's mutex, which
// the same thread may take again from inside f).
template <class F>
void ForEachControlFilter(DeviceObject* device, F&& f) {
  KeWaitForSingleObject(&device->controlListMutex, Executive, KernelMode, FALSE, nullptr);
  for (PLIST_ENTRY e = device->controlClients.Flink; e != &device->controlClients; e = e->Flink) {
    auto* node = CONTAINING_RECORD(e, ControlClient, link);
    if (ControlFilterContext* context = ControlFilterContext::FromFilter(node->filter)) f(context);
  }
  KeReleaseMutex(&device->controlListMutex, FALSE);
}

// Create and Close of the filter.
NTSTATUS ControlFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS ControlFilterClose(PKSFILTER filter, PIRP irp);
