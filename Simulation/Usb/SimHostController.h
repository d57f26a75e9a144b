// The virtual USB bus below the driver: a host controller and hub that own the
// device's physical device object. The driver attaches to it and sends
// IRP_MJ_INTERNAL_DEVICE_CONTROL requests (submit URB, reset port, cycle port,
// topology address) and IRP_MN_QUERY_INTERFACE for the USBDI bus interface.
// Transfers complete at DISPATCH_LEVEL on the simulated clock, at the next
// (micro)frame boundary after their submission.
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

  // The USB frame number (1 ms frames of the simulated clock).
  ULONG CurrentFrame() const;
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
  NTSTATUS ResetPipe(PURB urb);
  NTSTATUS QueryInterface(PIRP irp);

  // Completes at once (status already in the URB).
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
  // Holds the IRP pending; `when` > 0 completes it then with the URB's status.
  NTSTATUS HoldPending(PIRP irp, PURB urb, uint8_t endpoint, NTSTATUS status, Sim::Nanos when);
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
};

}  // namespace SimUsb
