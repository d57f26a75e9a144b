// The virtual USB bus below the driver: a host controller and hub that own the
// device's physical device object. The driver attaches to it and sends
// IRP_MJ_INTERNAL_DEVICE_CONTROL requests (submit URB, reset port, cycle port,
// topology address) and IRP_MN_QUERY_INTERFACE for the USBDI bus interface.
// Transfers complete at DISPATCH_LEVEL on the simulated clock, at the next
// (micro)frame boundary after their submission.
//
// Isochronous transfers start at the frame the URB names or, with
// USBD_START_ISO_TRANSFER_ASAP, after the last one queued on the endpoint (two
// frames ahead when none is). One packet covers the endpoint's service
// interval (a 1 ms frame at full speed; 2^(bInterval-1) microframes at high
// speed), so a high-speed URB must cover whole frames. The packets of each
// frame are exchanged with the device at the end of that frame, and the
// transfers whose last packet is done complete then, at DISPATCH_LEVEL in one
// of two completion contexts that run side by side: IN endpoints on the
// controller's own thread, OUT endpoints in a DPC. A test may set a delay
// (the DPC latency of a busy machine). Packets whose frame has already been served
// when the transfer arrives are not sent (USBD_STATUS_ISO_NA_LATE_USBPORT); a
// URB whose packets all fail completes with USBD_STATUS_ISOCH_REQUEST_FAILED
// and STATUS_SUCCESS, its packets carrying the reasons.
#pragma once

#include <ntddk.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "SimUsbDevice.h"

namespace SimUsb {

class HostController {
 public:
  // Plugs the device in: creates its physical device object, whose hardware
  // ID is "USB\VID_xxxx&PID_xxxx" from the device descriptor unless one is
  // given.
  explicit HostController(Kr4400Device& device, std::u16string hardwareId = {});
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  PDEVICE_OBJECT PhysicalDevice() const { return pdo_; }
  Kr4400Device& Device() { return device_; }

  // Where the device sits (root-hub port, hub ports); the topology query
  // fails when told to.
  void SetTopologyAddress(const USB_TOPOLOGY_ADDRESS& address);
  void FailTopologyQuery(bool fail);
  // The next `count` bulk or interrupt transfers on the endpoint complete with
  // these statuses (count -1: every one).
  void FailTransfers(uint8_t endpoint, NTSTATUS status, USBD_STATUS usbdStatus, int count);
  // Bulk or interrupt transfers on the endpoint are held pending (the device
  // answers NAK) until cancelled or released.
  void HoldTransfers(uint8_t endpoint, bool hold);
  // Unplugs the device: every pending request completes with
  // STATUS_DEVICE_NOT_CONNECTED, later ones fail at once.
  void Unplug();
  bool Unplugged() const { return unplugged_; }

  // The USB frame number (1 ms frames of the simulated clock) and the
  // microframe number (125 us, eight per frame). The frame number now reads
  // `frame` after SetFrameNumber (to test its wrap).
  ULONG CurrentFrame() const;
  ULONG CurrentMicroframe() const;
  void SetFrameNumber(ULONG frame);
  // Isochronous completions are delivered this much after their frame ends.
  void SetCompletionDelay(Sim::Nanos delay);
  // Every isochronous completion due in the next `duration` is held back to
  // its end (a stall of the machine's DPCs).
  void StallCompletions(Sim::Nanos duration);
  size_t PendingIsoTransfers(uint8_t endpoint) const;
  // Isochronous completions delivered by a completion context (0 or 1).
  uint64_t IsoCompletions(int context) const { return contexts_[context].delivered; }
  // Real time spent in the driver's isochronous completion routines (and
  // what they submit), in ns, over both contexts.
  uint64_t IsoCompletionNanos() const { return completionNanos_; }
  // Real time the controller spent taking isochronous URBs, in ns (a part of
  // the above when the driver resubmits from its completion routines).
  uint64_t IsoSubmitNanos() const { return submitNanos_; }
  // Requests the controller holds (pending transfers).
  size_t PendingRequests() const;
  int ResetPortCount() const { return resetPorts_; }
  int CyclePortCount() const { return cyclePorts_; }
  // References the driver holds on the bus interface.
  int BusInterfaceReferences() const { return busReferences_; }

 private:
  struct Pending;
  static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  static HostController* From(PDEVICE_OBJECT device);

  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PURB urb);
  NTSTATUS SelectInterface(PURB urb);
  NTSTATUS FillInterface(PUSBD_INTERFACE_INFORMATION info, size_t room);
  NTSTATUS ControlTransfer(PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, ULONG* length);
  NTSTATUS BulkTransfer(PIRP irp, PURB urb);
  NTSTATUS IsoTransfer(PIRP irp, PURB urb);
  NTSTATUS TakeIsoTransfer(PIRP irp, PURB urb);
  void ScheduleIsoTickLocked();
  void IsoTick();
  void DeliverIso(std::vector<PIRP> irps, int context);
  static KDEFERRED_ROUTINE CompletionDpc;
  NTSTATUS ResetPipe(PURB urb);
  NTSTATUS QueryInterface(PIRP irp);

  // Completes at once (status already in the URB).
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
  // Holds the IRP pending; `when` > 0 completes it then with the URB's status.
  // `refused`: an OUT transfer the device answered with NAK, offered to it
  // again at each (micro)frame boundary.
  NTSTATUS HoldPending(PIRP irp, PURB urb, uint8_t endpoint, NTSTATUS status, Sim::Nanos when,
                       bool refused = false);
  void Fire(Pending* pending);
  void PollBulkIn();
  // Polls the bulk IN endpoints at the next boundary (under mutex_).
  void SchedulePollLocked();
  Sim::Nanos NextBoundary() const;
  void CompleteAtDispatch(PIRP irp, NTSTATUS status);
  bool TakeInjectedFailure(uint8_t endpoint, NTSTATUS* status, USBD_STATUS* usbd);

  static void BusReference(PVOID context);
  static void BusDereference(PVOID context);
  static NTSTATUS BusQueryTime(PVOID context, PULONG frame);
  static BOOLEAN BusIsHighSpeed(PVOID context);
  static void BusGetVersion(PVOID context, PUSBD_VERSION_INFORMATION info, PULONG capabilities);
  static NTSTATUS BusSubmitIsoOut(PVOID context, PURB urb);
  static NTSTATUS BusQueryInformation(PVOID context, ULONG level, PVOID buffer, PULONG length, PULONG actual);

  Kr4400Device& device_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Pending>> pending_;
  USB_TOPOLOGY_ADDRESS topology_{};
  bool topologyFails_ = false;
  struct Injection {
    uint8_t endpoint;
    NTSTATUS status;
    USBD_STATUS usbd;
    int count;
  };
  std::list<Injection> injections_;
  std::list<uint8_t> held_;
  std::atomic<bool> unplugged_{false};
  std::atomic<int> resetPorts_{0};
  std::atomic<int> cyclePorts_{0};
  std::atomic<int> busReferences_{0};
  bool pollScheduled_ = false;
  Sim::Clock::TimerId pollTimer_ = 0;

  // Isochronous schedule.
  std::atomic<int64_t> frameBase_{0};
  Sim::Nanos completionDelay_ = 0;
  Sim::Nanos stallUntil_ = 0;
  bool isoTickScheduled_ = false;
  Sim::Clock::TimerId isoTickTimer_ = 0;
  int64_t lastServedFrame_ = -1;  // absolute frame index
  std::list<std::pair<uint8_t, int64_t>> asapNext_;
  struct Delayed {
    Sim::Clock::TimerId timer;
    std::vector<PIRP> irps;
    int context;
  };
  std::list<std::unique_ptr<Delayed>> delayed_;
  struct CompletionContext {
    KDPC dpc;
    std::mutex mutex;
    std::vector<PIRP> queue;
    bool draining = false;
    std::atomic<uint64_t> delivered{0};
    HostController* owner = nullptr;
  };
  CompletionContext contexts_[2];
  std::atomic<uint64_t> completionNanos_{0};
  std::atomic<uint64_t> submitNanos_{0};
};

}  // namespace SimUsb
