// Driver and device objects, IRPs and their completion, cancellation,
// remove locks and device properties.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KernelInternal.h"

namespace KrKernel {
namespace {

// Models driver and device objects and carries IRPs through a device stack. Devices are linked
// upwards and downwards when attached; a request moves down one stack location with each
// IoCallDriver, and IoCompleteRequest walks back up through the completion routines. A request
// built here is finished and freed at the top of that walk, while one a driver allocated has to be
// taken back by its completion routine. One mutex guards the object tables and stack links, and a
// separate spin lock covers cancellation. Remove locks are counters with a bias of one, so that a
// remove can wait for the remaining holders.
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr CSHORT IO_TYPE_DEVICE_OBJECT_EXTENSION = 13;

// The driver object points at the extension and the name beside it, so the block must stay at one
// address for its whole life. The table holds it by unique_ptr for that reason.
struct DriverBlock {
  DRIVER_OBJECT driver{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
};

// Data kept outside the device object and found by its address. Being in this table is also what
// makes a pointer count as a live device.
struct DeviceInfo {
  std::u16string name;
  std::map<DEVICE_REGISTRY_PROPERTY, std::vector<UCHAR>> properties;
  std::u16string instanceId;
};

struct Objects {
  std::mutex mutex;  // guards the maps and every device stack's links
  std::map<PDRIVER_OBJECT, std::unique_ptr<DriverBlock>> drivers;
  std::map<PDEVICE_OBJECT, DeviceInfo> devices;
  // One lock for all requests, taken through IoAcquireCancelSpinLock and apart from the mutex
  // above.
  KSPIN_LOCK cancelLock = 0;
};

Objects& O() {
  static Objects* objects = new Objects;  // never destroyed
  return *objects;
}

// The default dispatch routine. It returns the constant instead of reading the status back,
// because the request may already be freed once it is completed.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  (void)DeviceObject;
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The caller holds the mutex. It follows pointers inside the device objects, so the device must be
// null or still allocated.
PDEVICE_OBJECT BottomLocked(PDEVICE_OBJECT device) {
  while (device && device->DeviceObjectExtension && device->DeviceObjectExtension->AttachedTo)
    device = device->DeviceObjectExtension->AttachedTo;
  return device;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Leaves the major function, device, completion routine and context alone; IoCompleteRequest
// clears the last two itself.
void ZeroStackLocation(PIO_STACK_LOCATION sp) {
  sp->MinorFunction = 0;
  sp->Flags = 0;
  sp->Control = 0;
  sp->Parameters.Others.Argument1 = nullptr;
  sp->Parameters.Others.Argument2 = nullptr;
  sp->Parameters.Others.Argument3 = nullptr;
  sp->Parameters.Others.Argument4 = nullptr;
  sp->FileObject = nullptr;
}

// The I/O manager's part of completing a request it built: the buffered
// reply goes back to the caller's buffer (never more than it holds), then
// the status block and the event, and the request is freed.
void CompleteBuiltRequest(PIRP irp, CCHAR boost) {
  if (irp->Flags & IRP_BUFFERED_IO) {
    PVOID system = irp->AssociatedIrp.SystemBuffer;
    // NT_ERROR is false for warnings, so a reply with STATUS_BUFFER_OVERFLOW is still copied; only
    // error statuses skip the copy.
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer &&
        system) {
      ULONG_PTR outputLength = ULONG_PTR(irp->Overlay.AllocationSize.QuadPart);
      // With Information 64 and an output buffer of 16 bytes, 16 are copied. The status block
      // still reports 64.
      ULONG_PTR n = irp->IoStatus.Information < outputLength ? irp->IoStatus.Information : outputLength;
      std::memcpy(irp->UserBuffer, system, n);
    }
    // Whoever made the buffer (this layer or a driver that kept the request
    // pending) gave it to the request: freed by address, whatever its tag.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && system) ExFreePool(system);
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // Read before the request is freed, and set last: once the event is signaled the waiter may
  // return, and a status block or event on its stack would be gone.
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event) KeSetEvent(event, boost, FALSE);
}

}  // namespace

PDRIVER_OBJECT CreateDriverObject(const std::u16string& name) {
  auto block = std::make_unique<DriverBlock>();
  block->name = name;
  PDRIVER_OBJECT driver = &block->driver;
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &block->extension;
  block->extension.DriverObject = driver;
  // Points into the block's own string, so the name must not be changed afterwards.
  driver->DriverName.Buffer = block->name.data();
  driver->DriverName.Length = USHORT(block->name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  // Gives each major function a routine that fails the request, so IoCallDriver finds one even
  // where the driver sets nothing.
  for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
  std::lock_guard lock(O().mutex);
  // Moves the owning pointer, not the block, so driver stays valid.
  O().drivers.emplace(driver, std::move(block));
  return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
  std::lock_guard lock(O().mutex);
  // Frees the driver object, its extension and its name together. Its devices must be deleted
  // first, since IoDeleteDevice follows their DriverObject pointer.
  O().drivers.erase(driver);
}

size_t LiveDeviceCount() {
  std::lock_guard lock(O().mutex);
  return O().devices.size();
}

void SetDeviceProperty(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property, const void* data,
                       size_t length) {
  std::lock_guard lock(O().mutex);
  // Takes the device as given, while IoGetDeviceProperty looks at the bottom of the stack;
  // properties therefore belong on the physical device. An unknown device is ignored.
  auto it = O().devices.find(physicalDevice);
  if (it == O().devices.end()) return;
  auto bytes = static_cast<const UCHAR*>(data);
  it->second.properties[property].assign(bytes, bytes + length);
}

void SetDeviceInstanceId(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId) {
  std::lock_guard lock(O().mutex);
  auto it = O().devices.find(physicalDevice);
  if (it != O().devices.end()) it->second.instanceId = instanceId;
}

std::u16string DeviceInstanceId(PDEVICE_OBJECT physicalDevice) {
  std::lock_guard lock(O().mutex);
  auto it = O().devices.find(physicalDevice);
  // An unknown device and one without an ID both give an empty string.
  return it == O().devices.end() ? std::u16string() : it->second.instanceId;
}

// The answer holds for the moment of the call; the lock is released on return and the stack may
// change after that.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  std::lock_guard lock(O().mutex);
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
  std::lock_guard lock(O().mutex);
  return BottomLocked(device);
}

// Leaves out the bias: a fresh lock has IoCount 1 and reports 0, and two acquisitions make it 3
// and report 2. Once a remove has dropped the bias, the raw count is the answer.
LONG RemoveLockCount(const IO_REMOVE_LOCK* lock) {
  LONG count = __atomic_load_n(&lock->Common.IoCount, __ATOMIC_SEQ_CST);
  return lock->Common.Removed ? count : count - 1;
}

}  // namespace KrKernel

using namespace KrKernel;

// ---- Devices ----------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice")) return STATUS_INVALID_DEVICE_STATE;
  if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  std::u16string name = FromUnicodeString(DeviceName);
  // Held to the end, so two callers can't both pass the name check with the same name.
  std::lock_guard lock(O().mutex);
  // Unnamed devices can't collide.
  if (!name.empty()) {
    for (auto& [device, info] : O().devices)
      if (info.name == name) return STATUS_OBJECT_NAME_COLLISION;
  }
  // Device object, its system extension and the driver's extension in one block.
  constexpr size_t kHead = (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + 15) & ~size_t(15);
  // calloc zeroes the fields that aren't set below. The head is rounded up to a multiple of 16 so
  // the driver's extension is aligned: a head of 200 bytes would become 208.
  void* block = std::calloc(1, kHead + size_t(DeviceExtensionSize));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto device = static_cast<PDEVICE_OBJECT>(block);
  auto system = reinterpret_cast<PDEVOBJ_EXTENSION>(device + 1);
  device->Type = IO_TYPE_DEVICE;
  device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = DeviceCharacteristics;
  // Null when the driver asked for no extension, instead of a pointer past the end of the block.
  device->DeviceExtension = DeviceExtensionSize ? static_cast<char*>(block) + kHead : nullptr;
  device->DeviceType = DeviceType;
  // A device alone needs one stack location; attaching it above another raises this.
  device->StackSize = 1;
  device->DeviceObjectExtension = system;
  system->Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
  system->Size = sizeof(DEVOBJ_EXTENSION);
  system->DeviceObject = device;
  // Put at the head, so the driver's list runs from newest to oldest.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  O().devices[device].name = std::move(name);
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// The device must be detached first: stack links aren't touched here, and a neighbour would keep a
// pointer to freed memory.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice")) return;
  // A physical device takes its interfaces with it.
  ForgetDeviceInterfaces(DeviceObject);
  {
    // Taken only after the interfaces are gone, because their hook may ask for the device stack
    // and would block on this mutex.
    std::unique_lock lock(O().mutex);
    // Erasing by address comes before any access through the pointer, so one that isn't in the
    // table is reported without being read.
    if (!O().devices.erase(DeviceObject)) {
      lock.unlock();
      ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(DeviceObject), 0, 0, 0,
                     "IoDeleteDevice: not a device object");
      return;
    }
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walks the links themselves rather than the devices, so the first entry is unlinked in the
    // same way as a later one.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
      if (*link == DeviceObject) {
        *link = DeviceObject->NextDevice;
        break;
      }
    }
  }
  DeviceObject->Type = 0;
  // One free is enough, as both extensions are part of the same block.
  std::free(DeviceObject);
}

// Attaches above the current top, which need not be TargetDevice, and returns that former top. It
// is the device the caller sends requests on to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  if (!SourceDevice || !TargetDevice) return nullptr;
  std::lock_guard lock(O().mutex);
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = SourceDevice;
  SourceDevice->DeviceObjectExtension->AttachedTo = top;
  // Each layer needs one location more than the one below: a physical device has 1, the first
  // device above it 2, the next 3. A request allocated with the top device's size can reach the
  // bottom.
  SourceDevice->StackSize = CCHAR(top->StackSize + 1);
  SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and cuts off whatever is
// attached directly above it. Does nothing if there is nothing above.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard lock(O().mutex);
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (!above) return;
  above->DeviceObjectExtension->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty")) return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
  if (!ResultLength) return STATUS_INVALID_PARAMETER_5;
  if (BufferLength && !PropertyBuffer) return STATUS_INVALID_PARAMETER_4;
  std::lock_guard lock(O().mutex);
  // Any device of the stack may ask, as the properties are kept with the bottom one. BottomOfStack
  // can't be used here, since it would take the mutex again.
  auto device = O().devices.find(BottomLocked(DeviceObject));
  if (device == O().devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
  auto property = device->second.properties.find(DeviceProperty);
  if (property == device->second.properties.end()) {
    *ResultLength = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  const std::vector<UCHAR>& data = property->second;
  *ResultLength = ULONG(data.size());
  // The needed length is already stored, so a caller can ask with length 0 first. For a 4-byte
  // value that returns STATUS_BUFFER_TOO_SMALL and 4, and a second call with 4 copies it.
  if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
  if (!data.empty()) std::memcpy(PropertyBuffer, data.data(), data.size());
  return STATUS_SUCCESS;
}

// ---- IRPs ---------------------------------------------------------------------------------

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::memset(Irp, 0, PacketSize);
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  // Starts one above the top location, so no location is current yet. With StackSize 2 it is 3;
  // the first IoCallDriver makes it 2, the second 1, and a third is refused.
  Irp->CurrentLocation = CHAR(StackSize + 1);
  InitializeListHead(&Irp->ThreadListEntry);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp")) return nullptr;
  // Without a stack location the request couldn't be sent to any driver.
  if (StackSize < 1) return nullptr;
  USHORT size = IoSizeOfIrp(StackSize);
  auto irp = static_cast<PIRP>(AllocateSystemPool(size, kIrpTag));
  if (!irp) return nullptr;
  // Leaves the thread field null, which later tells IoCompleteRequest that the request belongs to
  // its driver.
  IoInitializeIrp(irp, size, StackSize);
  return irp;
}

void IoFreeIrp(PIRP Irp) {
  if (!Irp || Irp->Type != IO_TYPE_IRP) {
    ReportBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, ULONG_PTR(Irp), 0, 0, 0, "IoFreeIrp: not an IRP");
    return;
  }
  // Both IoFreeIrp and IoCompleteRequest test the type, so it is cleared before the memory is
  // given back.
  Irp->Type = 0;
  FreeSystemPool(Irp, kIrpTag);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  // Saved because initializing clears the whole packet. Size and stack count are passed by value
  // and so survive it too.
  UCHAR allocationFlags = Irp->AllocationFlags;
  IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = allocationFlags;
  Irp->IoStatus.Status = Iostatus;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest")) return nullptr;
  if (!DeviceObject) return nullptr;
  ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
  // The direct methods need an MDL for the output buffer, and none is built here.
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) return nullptr;
  if ((InputBufferLength && !InputBuffer) || (OutputBufferLength && !OutputBuffer)) return nullptr;
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (!irp) return nullptr;
  // The next location is the one the first driver will see as its current one.
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  if (method == METHOD_BUFFERED) {
    // Input and output share one buffer, sized for the larger: 8 bytes in and 32 out give 32
    // bytes, of which the first 8 are filled. With both lengths zero there is no buffer and no
    // flag.
    ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    if (length) {
      PVOID system = ExAllocatePoolWithTag(NonPagedPoolNx, length, kIrpTag);
      if (!system) {
        IoFreeIrp(irp);
        return nullptr;
      }
      if (InputBufferLength) std::memcpy(system, InputBuffer, InputBufferLength);
      irp->AssociatedIrp.SystemBuffer = system;
      // The input flag means data flows back to the caller, so it is set only with an output
      // buffer; CompleteBuiltRequest tests it before copying.
      irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBufferLength ? IRP_INPUT_OPERATION : 0);
    }
  } else {
    // For METHOD_NEITHER the driver gets the caller's pointers as they are, and nothing is copied
    // on completion.
    sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  }
  irp->UserBuffer = OutputBuffer;
  // Carries the output length to CompleteBuiltRequest as the limit of its copy.
  irp->Overlay.AllocationSize.QuadPart = OutputBufferLength;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->RequestorMode = KernelMode;
  // A non-null thread marks the request as one the I/O manager finishes and frees, so the caller
  // must not free it after sending it.
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoCallDriver")) return STATUS_INVALID_DEVICE_STATE;
  // Location 1 is the lowest; moving down from it would leave the packet's stack.
  if (Irp->CurrentLocation <= 1) {
    ReportBugCheck(NO_MORE_IRP_STACK_LOCATIONS, ULONG_PTR(Irp), 0, 0, 0, "IoCallDriver");
    return STATUS_INVALID_PARAMETER;
  }
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  sp->DeviceObject = DeviceObject;
  UCHAR major = sp->MajorFunction;
  PDRIVER_DISPATCH dispatch =
      major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[major] : nullptr;
  if (!dispatch) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(DeviceObject), major, ULONG_PTR(Irp), 0,
                   "IoCallDriver: no dispatch routine");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The request may be completed and freed inside the call, so it isn't touched afterwards.
  return dispatch(DeviceObject, Irp);
}

void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest")) return;
  // A full walk ends with the location at StackCount + 2, so a second completion of the same
  // request fails this test.
  if (Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount + 1) {
    ReportBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, ULONG_PTR(Irp), 0, 0, 0, "IoCompleteRequest");
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Irp), ULONG_PTR(STATUS_PENDING), 0, 0,
                   "IoCompleteRequest: completed with STATUS_PENDING");
    return;
  }
  // A cancel may exchange the routine at the same moment (IoCancelIrp):
  // the field is read as IoSetCancelRoutine writes it, atomically.
  if (PDRIVER_CANCEL routine = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Irp), ULONG_PTR(routine), 0, 0,
                   "IoCompleteRequest: cancel routine still set");
    return;
  }
  // Walk up the stack from the completing driver's location, calling each
  // completion routine that asked for this outcome.
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  for (IoSkipCurrentIrpStackLocation(Irp); Irp->CurrentLocation <= Irp->StackCount + 1;
       ++sp, IoSkipCurrentIrpStackLocation(Irp)) {
    // Tells the routine about to be called whether the driver below marked the request pending.
    Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    NTSTATUS status = Irp->IoStatus.Status;
    // The cancel flag adds to the other two: a canceled request that failed also calls a routine
    // registered only for cancel.
    bool invoke = (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                  (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL));
    if (invoke && sp->CompletionRoutine) {
      // Copied before the location is cleared, and cleared before the call, because the routine
      // may reuse or free the request.
      PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
      PVOID context = sp->Context;
      ZeroStackLocation(sp);
      sp->CompletionRoutine = nullptr;
      sp->Context = nullptr;
      // At StackCount + 1 the routine belongs to whoever created the request, who has no location
      // and so no device.
      PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      // The routine now owns the request and may have freed it, so nothing is read after this. The
      // location stays at that driver, and completing the request again continues upwards from
      // there.
      if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else {
      // Without a routine to do it, the pending mark is passed to the location above here; beyond
      // the top there is none to mark.
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
      ZeroStackLocation(sp);
      sp->CompletionRoutine = nullptr;
      sp->Context = nullptr;
    }
  }
  // Set by IoBuildDeviceIoControlRequest, not by a plain IoAllocateIrp.
  if (Irp->Tail.Overlay.Thread) {
    CompleteBuiltRequest(Irp, PriorityBoost);
    return;
  }
  // A request the driver allocated itself must be taken back by its own
  // completion routine (STATUS_MORE_PROCESSING_REQUIRED): nobody else owns it.
  ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Irp), 1, 0, 0,
                 "IoCompleteRequest: request without an owner completed to the top");
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  (void)DeviceObject;
  IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&O().cancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&O().cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp")) return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is fetched: a driver that sets its routine and then tests Cancel sees
  // the flag if this call came too early to find the routine.
  Irp->Cancel = TRUE;
  // The exchange lets just one side have the routine. A driver that clears it first and gets it
  // back keeps the request, and this call returns FALSE.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Saved for the cancel routine, which has to restore this level when it releases the lock.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  // The cancel routine releases the cancel spin lock (IoReleaseCancelSpinLock(Irp->CancelIrql)).
  routine(device, Irp);
  return TRUE;
}

// ---- Remove locks ------------------------------------------------------------------------------

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize) {
  (void)AllocateTag;
  (void)MaxLockedMinutes;
  (void)HighWatermark;
  // A caller built with another layout of the lock is refused before anything is written.
  if (RemlockSize != sizeof(IO_REMOVE_LOCK)) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Lock), RemlockSize, 0, 0,
                   "IoInitializeRemoveLockEx: size");
    return;
  }
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;  // the lock's own bias, dropped by the remove
  KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize) {
  (void)Tag;
  (void)File;
  (void)Line;
  (void)RemlockSize;
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLockEx")) return STATUS_INVALID_DEVICE_STATE;
  // Counted before the flag is read, while the remove sets the flag before it lowers the count. So
  // either this call sees the flag, or the remove sees this count and waits.
  InterlockedIncrement(&RemoveLock->Common.IoCount);
  if (!__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) return STATUS_SUCCESS;
  // The remove may already be waiting on the count just added; if this is the last one, the event
  // has to be set here too.
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0)
    KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_DELETE_PENDING;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  (void)Tag;
  (void)RemlockSize;
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLockEx")) return;
  LONG count = InterlockedDecrement(&RemoveLock->Common.IoCount);
  if (count < 0) {
    // Puts the count back, so the surplus release leaves no trace in it.
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(RemoveLock), 0, 0, 0,
                   "IoReleaseRemoveLockEx: released more often than acquired");
    return;
  }
  // With paired calls the bias keeps the count at 1 or more until a remove drops it, so zero means
  // that the last holder has left and the remove can go on.
  if (count == 0) KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  (void)Tag;
  (void)RemlockSize;
  if (!IrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWaitEx")) return;
  // The bias and the caller's own acquisition make at least 2. A second remove is refused because
  // the flag never goes back except by initializing the lock.
  if (RemoveLock->Common.Removed || RemoveLock->Common.IoCount < 2) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(RemoveLock), 1, 0, 0,
                   "IoReleaseRemoveLockAndWaitEx: the caller does not hold the lock");
    return;
  }
  // From here on new acquisitions fail with STATUS_DELETE_PENDING, so the count can drain.
  __atomic_store_n(&RemoveLock->Common.Removed, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
  InterlockedDecrement(&RemoveLock->Common.IoCount);  // the caller's acquisition
  // With one other holder the count goes from 3 to 2 to 1, and the wait ends when that holder's
  // release reaches 0. With none it goes from 2 to 1 to 0 and there is no wait.
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0)  // the bias
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
