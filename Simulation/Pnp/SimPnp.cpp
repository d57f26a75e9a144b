// The PnP and power manager of one device stack.
#include "SimPnp.h"

#include <kr_kernel_sim.h>

#include <memory>
#include <set>

namespace SimPnp {

// Every node, for the kernel's last-file hook.
struct Nodes {
  // Guards the set and the hooked flag. The hook takes it from whatever thread closes the last
  // file.
  std::mutex mutex;
  std::set<DeviceNode*> nodes;
  bool hooked = false;

  static Nodes& Get() {
    static Nodes* nodes = new Nodes;  // never destroyed
    return *nodes;
  }
  void Add(DeviceNode* node) {
    std::lock_guard lock(mutex);
    nodes.insert(node);
    // The first node installs the hook, and it stays for the rest of the process. Later nodes only
    // join the set it searches.
    if (hooked) return;
    hooked = true;
    // The hook has to exist before SetLastFileClosedHook can return the one it displaces. The
    // lambda therefore captures a shared pointer to an empty slot, and the assignment fills that
    // slot with the old hook, which is called after this one's own work.
    auto previous = std::make_shared<KrKernel::LastFileClosedHook>();
    *previous = KrKernel::SetLastFileClosedHook([previous](PDEVICE_OBJECT physical) {
      DeviceNode* target = nullptr;
      {
        // The lock covers only the search. OnLastFileClosed may send REMOVE through the driver,
        // and a node added or removed meanwhile needs this same mutex, which cannot be taken twice
        // by one thread.
        std::lock_guard lock(Get().mutex);
        for (DeviceNode* n : Get().nodes)
          if (n->pdo_ == physical) target = n;
      }
      if (target) target->OnLastFileClosed();
      if (*previous) (*previous)(physical);
    });
  }
  void Remove(DeviceNode* node) {
    std::lock_guard lock(mutex);
    nodes.erase(node);
  }
};

namespace {

// Completion routine of every request Send makes. STATUS_MORE_PROCESSING_REQUIRED stops the
// completion here, so the IRP still belongs to Send, which reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// True from a successful AddDevice until REMOVE has been sent. StartFailed counts too: the
// driver's device is still attached and needs its REMOVE.
bool Present(NodeState s) {
  return s == NodeState::Added || s == NodeState::Started || s == NodeState::StopPending ||
         s == NodeState::Stopped || s == NodeState::RemovePending || s == NodeState::SurpriseRemoved ||
         s == NodeState::StartFailed;
}

}  // namespace

DeviceNode::DeviceNode(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) : driver_(driver), pdo_(physicalDevice) {
  Nodes::Get().Add(this);
}

DeviceNode::~DeviceNode() {
  if (Present(state_.load())) Remove();
  Nodes::Get().Remove(this);
}

// The reference is dropped before returning, so the caller gets a bare pointer and must not
// dereference the object itself.
PDEVICE_OBJECT DeviceNode::Top() const {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo_);
  if (top) ObDereferenceObject(top);
  return top;
}

DEVICE_CAPABILITIES DeviceNode::Capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

// Builds one request, sends it to the top of the stack and returns its final status. The fill
// callback sets the parameters in the top device's stack location, after the major and minor codes
// are in place.
template <class Fill>
NTSTATUS DeviceNode::Send(UCHAR major, UCHAR minor, NTSTATUS initial, Fill fill) {
  PDEVICE_OBJECT top = Top();
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // This is the status the caller gets back when no device in the stack changes it.
  irp->IoStatus.Status = initial;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  fill(next);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The three TRUE flags run the routine on success, error and cancel alike. Without one of them
  // an IRP ending that way would be completed past Send, which still uses it.
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, irp);
  // Any status other than pending means the completion routine has already run. The wait cannot be
  // skipped for a pending one, because the event lives on this stack frame.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The result is taken from the IRP, since IoCallDriver may only have said STATUS_PENDING.
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS DeviceNode::SendPnp(UCHAR minor) {
  return Send(IRP_MJ_PNP, minor, STATUS_SUCCESS, [](PIO_STACK_LOCATION) {});
}

NTSTATUS DeviceNode::Add() {
  // A refused AddDevice leaves the node Absent, so Add may be tried again. A Removed node cannot
  // be added again.
  if (state_.load() != NodeState::Absent) return STATUS_INVALID_DEVICE_STATE;
  if (!driver_->DriverExtension || !driver_->DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
  if (NT_SUCCESS(status)) state_ = NodeState::Added;
  return status;
}

NTSTATUS DeviceNode::Start() {
  NodeState s = state_.load();
  if (s != NodeState::Added && s != NodeState::Stopped) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_START_DEVICE);
  // From StartFailed neither Start nor the stop and query steps are accepted, only Remove or
  // SurpriseRemove.
  state_ = NT_SUCCESS(status) ? NodeState::Started : NodeState::StartFailed;
  if (NT_SUCCESS(status)) power_ = PowerDeviceD0;
  return status;
}

NTSTATUS DeviceNode::QueryCapabilities() {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  // All ones in Address and UINumber mean "unknown" unless the stack fills them in.
  caps.Address = ULONG(-1);
  caps.UINumber = ULONG(-1);
  NTSTATUS status = Send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS,
                         [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  // The request worked on the local structure, so the lock is held just for the copy. A failed
  // query keeps the previous answer.
  if (NT_SUCCESS(status)) {
    std::lock_guard lock(mutex_);
    capabilities_ = caps;
  }
  return status;
}

// Stops at the first failure and undoes nothing. A failed capabilities query is returned as an
// error although the device is already Started.
NTSTATUS DeviceNode::Plug() {
  NTSTATUS status = Add();
  if (!NT_SUCCESS(status)) return status;
  status = Start();
  if (!NT_SUCCESS(status)) return status;
  return QueryCapabilities();
}

NTSTATUS DeviceNode::QueryStop() {
  if (state_.load() != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_QUERY_STOP_DEVICE);
  if (NT_SUCCESS(status)) state_ = NodeState::StopPending;
  return status;
}

NTSTATUS DeviceNode::CancelStop() {
  NodeState s = state_.load();
  // Started is accepted because a refused QUERY_STOP leaves that state, and devices that had
  // already agreed must still hear the cancel.
  if (s != NodeState::StopPending && s != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_CANCEL_STOP_DEVICE);
  state_ = NodeState::Started;
  return status;
}

NTSTATUS DeviceNode::Stop() {
  if (state_.load() != NodeState::StopPending) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_STOP_DEVICE);
  // The state moves on whatever the driver answers, as STOP is not a request it may refuse.
  state_ = NodeState::Stopped;
  return status;
}

NTSTATUS DeviceNode::Rebalance() {
  NTSTATUS status = QueryStop();
  if (!NT_SUCCESS(status)) {
    // Tells a refusal by the driver (still Started) from a call in the wrong state, for which
    // nothing was sent and nothing needs cancelling.
    if (state_.load() == NodeState::Started) CancelStop();
    return status;
  }
  Stop();
  return Start();
}

NTSTATUS DeviceNode::QueryRemove() {
  NodeState s = state_.load();
  if (s != NodeState::Started && s != NodeState::Stopped && s != NodeState::Added)
    return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
  if (NT_SUCCESS(status)) state_ = NodeState::RemovePending;
  return status;
}

NTSTATUS DeviceNode::CancelRemove() {
  if (state_.load() != NodeState::RemovePending) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
  state_ = NodeState::Started;
  return status;
}

NTSTATUS DeviceNode::Remove() {
  if (!Present(state_.load())) return STATUS_INVALID_DEVICE_STATE;
  // The platform sends the removal only once every file on the stack is closed.
  if (KrKernel::OpenFileCount(pdo_) != 0) return STATUS_DEVICE_BUSY;
  NTSTATUS status = SendPnp(IRP_MN_REMOVE_DEVICE);
  state_ = NodeState::Removed;
  return status;
}

NTSTATUS DeviceNode::RequestRemove() {
  NodeState s = state_.load();
  if (s != NodeState::Started && s != NodeState::Stopped && s != NodeState::Added)
    return STATUS_INVALID_DEVICE_STATE;
  // Checked before the query, so the driver sees no QUERY_REMOVE when open files already veto the
  // removal. Remove checks again.
  if (KrKernel::OpenFileCount(pdo_) != 0) return STATUS_DEVICE_BUSY;
  NTSTATUS status = QueryRemove();
  if (!NT_SUCCESS(status)) {
    // Sent directly because CancelRemove demands RemovePending, a state the refused query never
    // reached.
    if (state_.load() == NodeState::Started) SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
    return status;
  }
  return Remove();
}

void DeviceNode::SurpriseRemove() {
  NodeState s = state_.load();
  if (!Present(s) || s == NodeState::SurpriseRemoved) return;
  SendPnp(IRP_MN_SURPRISE_REMOVAL);
  // Set before the open files are counted. A last file closed earlier shows up as a count of zero
  // here, and one closed later finds SurpriseRemoved and sends REMOVE from OnLastFileClosed.
  state_ = NodeState::SurpriseRemoved;
  if (KrKernel::OpenFileCount(pdo_) == 0) Remove();
}

// Runs after the last close on the stack in any state, so ordinary closes must pass without
// effect.
void DeviceNode::OnLastFileClosed() {
  NodeState expected = NodeState::SurpriseRemoved;
  if (state_.load() == expected) Remove();
}

NTSTATUS DeviceNode::SetDevicePower(DEVICE_POWER_STATE state) {
  if (state_.load() != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
  auto fill = [state](PIO_STACK_LOCATION s) {
    s->Parameters.Power.Type = DevicePowerState;
    s->Parameters.Power.State.DeviceState = state;
    s->Parameters.Power.ShutdownType = PowerActionNone;
  };
  // Larger values mean less power. D0 to D3 asks first and a refusal keeps the old state, while D3
  // to D0 goes straight to SET_POWER.
  if (state > power_) {
    NTSTATUS status = Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS, fill);
    if (!NT_SUCCESS(status)) return status;
  }
  NTSTATUS status = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS, fill);
  if (NT_SUCCESS(status)) power_ = state;
  return status;
}

NTSTATUS DeviceNode::SetSystemPower(SYSTEM_POWER_STATE state) {
  if (state_.load() != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
  return Send(IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS, [state](PIO_STACK_LOCATION s) {
    s->Parameters.Power.Type = SystemPowerState;
    s->Parameters.Power.State.SystemState = state;
    s->Parameters.Power.ShutdownType = PowerActionSleep;
  });
}

// The system state goes first and the device state second. Wake runs the reverse order, so the
// device is back in D0 before the stack hears that the system is working.
NTSTATUS DeviceNode::Sleep() {
  NTSTATUS status = SetSystemPower(PowerSystemSleeping3);
  if (!NT_SUCCESS(status)) return status;
  return SetDevicePower(PowerDeviceD3);
}

NTSTATUS DeviceNode::Wake() {
  NTSTATUS status = SetDevicePower(PowerDeviceD0);
  if (!NT_SUCCESS(status)) return status;
  return SetSystemPower(PowerSystemWorking);
}

}  // namespace SimPnp
