// The machine's PnP and power manager for one device: it drives the device
// stack above a physical device object through the platform's sequences,
// sending each request to the top of the stack at PASSIVE_LEVEL on the
// caller's thread and waiting for it.
//
//   Plug:           AddDevice, IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES
//   Rebalance:      QUERY_STOP, STOP, START (a refused QUERY_STOP is followed
//                   by CANCEL_STOP and the device stays started)
//   RequestRemove:  refused (STATUS_DEVICE_BUSY) while files are open on the
//                   stack, as the platform's outstanding-open veto; else
//                   QUERY_REMOVE, then REMOVE (or, refused, CANCEL_REMOVE)
//   SurpriseRemove: SURPRISE_REMOVAL, then REMOVE once the last file open on
//                   the stack is closed (at once when none is)
//   SetDevicePower: QUERY_POWER (going down), SET_POWER for the device state
//   Sleep / Wake:   system SET_POWER S3 and device D3 / device D0 and system S0
//
// The single steps are public too, for tests of odd orders; REMOVE is never
// sent while a file is open on the stack (STATUS_DEVICE_BUSY). The simulated
// bus completes the requests it does not handle as it finds them, so the
// requests a bus driver accepts (start, stop, remove and their queries and
// cancels, surprise removal, capabilities, power) start with STATUS_SUCCESS;
// the others start with STATUS_NOT_SUPPORTED as on the platform.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <mutex>

namespace SimPnp {

enum class NodeState {
  Absent,           // no AddDevice yet, or the driver refused it
  Added,            // AddDevice done, not started
  Started,
  StopPending,      // after QUERY_STOP
  Stopped,
  RemovePending,    // after QUERY_REMOVE
  SurpriseRemoved,  // SURPRISE_REMOVAL sent, REMOVE not yet
  Removed,
  StartFailed,
};

class DeviceNode {
 public:
  DeviceNode(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
  // Sends REMOVE when the device is still there (and no file is open on it).
  ~DeviceNode();
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  NTSTATUS Plug();
  NTSTATUS Rebalance();
  NTSTATUS RequestRemove();
  void SurpriseRemove();
  NTSTATUS SetDevicePower(DEVICE_POWER_STATE state);
  NTSTATUS Sleep();
  NTSTATUS Wake();

  // Single steps.
  NTSTATUS Add();
  NTSTATUS Start();
  NTSTATUS QueryCapabilities();
  NTSTATUS QueryStop();
  NTSTATUS CancelStop();
  NTSTATUS Stop();
  NTSTATUS QueryRemove();
  NTSTATUS CancelRemove();
  NTSTATUS Remove();
  NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);

  NodeState State() const { return state_.load(); }
  DEVICE_POWER_STATE DevicePower() const { return power_; }
  // What the stack answered to the last capabilities query.
  DEVICE_CAPABILITIES Capabilities() const;
  PDEVICE_OBJECT PhysicalDevice() const { return pdo_; }
  // The top of the stack (the driver's device once added).
  PDEVICE_OBJECT Top() const;

 private:
  template <class Fill>
  NTSTATUS Send(UCHAR major, UCHAR minor, NTSTATUS initial, Fill fill);
  NTSTATUS SendPnp(UCHAR minor);
  void OnLastFileClosed();
  friend struct Nodes;

  PDRIVER_OBJECT driver_;
  PDEVICE_OBJECT pdo_;
  std::atomic<NodeState> state_{NodeState::Absent};
  DEVICE_POWER_STATE power_ = PowerDeviceD0;
  mutable std::mutex mutex_;
  DEVICE_CAPABILITIES capabilities_{};
};

}  // namespace SimPnp
