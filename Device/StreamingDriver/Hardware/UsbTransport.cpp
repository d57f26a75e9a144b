/*
 * Carries a USB audio and MIDI device's requests to the driver below it and keeps what the device
 * answered: descriptors, selected interfaces and one pipe record per endpoint. TransportOpen has
 * to succeed before there are pipes to use; it learns the bus speed, reads and checks the
 * descriptors, selects the configuration and then the streaming alternates. Synchronous requests
 * run through SendInternalSync and SendIrpSync, which wait for the IRP at PASSIVE_LEVEL. MIDI
 * transfers are asynchronous and reference counted, and each pipe's inFlight count and idleEvent
 * tell a stop when they have drained. TransportClose stops the MIDI pipes before it deselects the
 * configuration and frees the records.
 */
#include "UsbTransport.h"

#include <new>

#include "Formats.h"

namespace {

constexpr ULONG kTagInfo = PoolTag("Info");
constexpr ULONG kTagPipe = PoolTag("Pipe");
constexpr ULONG kTagData = PoolTag("Data");
// Marks the buffers GetDescriptor hands out. Whoever ends up owning one, including configuration_,
// must free it with this same tag.
constexpr ULONG kTagDescriptor = PoolTag("MUSB");
constexpr ULONG kTagUrb = PoolTag("Urb ");

constexpr LONG kUrbTimeoutMs = 5000;
// Upper bound on how long a control request is held back for an isochronous completion; when none
// comes in time the request is sent anyway.
constexpr LONG kIsoWaitMs = 15;
constexpr LONG kBulkOutTimeoutMs = 500;
constexpr LONG kBulkStopTimeoutMs = 1000;
// Tells SendIrpSync to wait without a limit. It is tested before the timeout is used, because
// RelativeMs(-1) would give a positive, absolute time.
constexpr LONG kNoTimeout = -1;

// Kernel waits take 100 ns units, and a negative value means relative to now: 15 ms becomes
// -150000.
LARGE_INTEGER RelativeMs(LONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -10000LL * ms;
  return t;
}

// Failures after which a bulk read is not worth repeating, because the request was cancelled or
// the device or pipe is gone. BulkInComplete ends the read at once on these and retries other
// failures a limited number of times.
bool IsStopStatus(NTSTATUS status) {
  return status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL || status == STATUS_ACCESS_VIOLATION ||
         status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_INVALID_PARAMETER ||
         status == STATUS_NO_SUCH_DEVICE;
}

// Tells SendUrbSync which URBs travel as control transfers, so that SubmitToLowerDriver can hold
// them back for an isochronous completion. Selecting a configuration or interface and resetting a
// pipe are not in the list and go out without that wait.
bool IsControlFunction(USHORT function) {
  switch (function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return true;
    default:
      return false;
  }
}

// A vendor-specific interface counts whatever its subclass, while an audio one must be audio
// streaming or MIDI streaming. An audio control interface therefore keeps the alternate it has.
bool IsStreamingInterface(UCHAR interfaceClass, UCHAR subClass) {
  return (interfaceClass == USB_DEVICE_CLASS_AUDIO &&
          (subClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING || subClass == USB_AUDIO_SUBCLASS_MIDISTREAMING)) ||
         interfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC;
}

// The pipe records a select request returned: the count must fit the record.
bool InterfaceInfoConsistent(const USBD_INTERFACE_INFORMATION* info) {
  // The structure already contains one pipe record, so the fixed part is its size less that
  // record. Checking Length against it first keeps the unsigned subtraction below from wrapping,
  // and dividing rather than multiplying means a huge pipe count cannot overflow.
  const size_t head = sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION);
  if (info->Length < head) return false;
  return info->NumberOfPipes <= (info->Length - head) / sizeof(USBD_PIPE_INFORMATION);
}

ULONG Read16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
// USB fields are little-endian. The rate bytes 80 BB 00 read as 0x00BB80, which is 48000 Hz.
ULONG Read24(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16; }

// Appends the decimal form of v; false when the text would pass `limit`.
void AppendDecimal(WCHAR* text, ULONG* length, ULONG limit, ULONG v) {
  // Ten digits hold the largest ULONG, 4294967295. The digits are produced lowest first and copied
  // out in reverse; those that would pass the limit are dropped, and the caller adds the
  // terminator.
  WCHAR digits[10];
  ULONG n = 0;
  // The body runs once even for zero, so 0 is written as "0" and not as nothing.
  do {
    digits[n++] = static_cast<WCHAR>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && *length < limit) text[(*length)++] = digits[--n];
}

}  // namespace

// One bulk or interrupt transfer: its IRP, URB and data buffer. A reference
// is held by the request in flight, one by a submitter that waits for it and
// one by each cancel pass that is looking at it.
struct UsbBulkTransfer {
  // Links the transfer into its pipe's transfers list, which is read and changed under bulkLock_.
  LIST_ENTRY link;
  UsbTransport* transport;
  UsbPipe* pipe;
  PIRP irp;
  PURB urb;
  PUCHAR buffer;
  // The capacity of buffer, fixed when the transfer is made. An IN transfer asks for this many
  // bytes; an OUT transfer sends length bytes, which grows as MIDI packets are appended.
  ULONG size;
  ULONG length;
  BOOLEAN in;
  // True while link is in the pipe's list, so that EndBulkTransfer unlinks it once. Guarded by
  // bulkLock_, as is cancelled.
  BOOLEAN listed;
  // Set when a cancel pass has taken the transfer, so that the next round of the same pass goes on
  // to others. StopBulkPipes clears it again for a second pass.
  BOOLEAN cancelled;
  LONG volatile refs;
  KEVENT done;
  // The outcome of an OUT transfer, written before done is set; a waiter reads it after the event.
  NTSTATUS status;
};

// Lives on the stack of SendIrpSync, which therefore may not return while the request can still
// reach it.
struct UsbTransport::SyncContext {
  KEVENT done;
  UsbTransport* transport;
};

UsbTransport::UsbTransport() {
  KeInitializeMutex(&submissionMutex_, 0);
  KeInitializeMutex(&controlMutex_, 0);
  KeInitializeEvent(&isoCompletionEvent_, NotificationEvent, FALSE);
  KeInitializeSpinLock(&bulkLock_);
  KeInitializeSpinLock(&midiOutLock_);
  // Full-speed values stand in until TransportOpen has asked the bus: one packet per millisecond
  // and four packets, or 4 ms, per URB.
  stream_.highSpeed = FALSE;
  stream_.packetsPerSecond = 1000;
  stream_.packetsPerMs = 1;
  stream_.urbPackets = 4;
}

UsbTransport::~UsbTransport() {
  FreeAll();
  // Gives back the reference that a successful interface query took. busBound_ tells whether one
  // is held.
  if (busBound_ && bus_.InterfaceDereference != nullptr) bus_.InterfaceDereference(bus_.BusContext);
  busBound_ = FALSE;
}

void UsbTransport::Bind(const Binding& binding) { binding_ = binding; }

// ---------------------------------------------------------------------------
// Sending requests

BOOLEAN UsbTransport::AcquireRemoveLock(PVOID tag) {
  // Without a remove lock in the binding the acquire counts as granted, and ReleaseRemoveLock
  // skips the release to match.
  if (binding_.removeLock == nullptr) return TRUE;
  return NT_SUCCESS(IoAcquireRemoveLock(binding_.removeLock, tag)) ? TRUE : FALSE;
}

void UsbTransport::ReleaseRemoveLock(PVOID tag) {
  if (binding_.removeLock != nullptr) IoReleaseRemoveLock(binding_.removeLock, tag);
}

NTSTATUS UsbTransport::SubmitToLowerDriver(PIRP irp, BOOLEAN control) {
  // Above PASSIVE_LEVEL, where completion routines resubmit, the thread may not block on the
  // mutex, so the IRP goes straight down. Only submissions made at PASSIVE_LEVEL are serialised.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return IoCallDriver(binding_.lowerDevice, irp);
  KeWaitForSingleObject(&submissionMutex_, Executive, KernelMode, FALSE, nullptr);
  // The pause applies to control requests on a high-speed device while it streams; other requests
  // go out at once. submissionMutex_ stays held during the pause, so other PASSIVE_LEVEL
  // submitters wait behind it.
  if (control && stream_.highSpeed && stream_.streaming) {
    // Follow an isochronous completion rather than collide with one.
    KeClearEvent(&isoCompletionEvent_);
    // The event was just cleared, so an earlier completion does not satisfy this wait.
    // SignalIsoDataCompletion sets it, and after 15 ms without one the request goes out
    // regardless.
    LARGE_INTEGER wait = RelativeMs(kIsoWaitMs);
    KeWaitForSingleObject(&isoCompletionEvent_, Executive, KernelMode, FALSE, &wait);
  }
  NTSTATUS status = IoCallDriver(binding_.lowerDevice, irp);
  KeReleaseMutex(&submissionMutex_, FALSE);
  return status;
}

NTSTATUS UsbTransport::SyncComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* sync = static_cast<SyncContext*>(context);
  // The lock goes back before the event is set. Once the event is set, SendIrpSync may return and
  // take both the context and the IRP with it.
  sync->transport->ReleaseRemoveLock(irp);
  KeSetEvent(&sync->done, IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from finishing the IRP, which SendIrpSync still reads and then frees
  // itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP and waits for its end. It takes the IRP over: every path frees it, so a caller
// must not touch it afterwards. The answer is the IRP's own status, or STATUS_IO_TIMEOUT.
NTSTATUS UsbTransport::SendIrpSync(PIRP irp, BOOLEAN control, LONG timeoutMs) {
  SyncContext sync;
  KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
  sync.transport = this;
  IoSetCompletionRoutine(irp, &UsbTransport::SyncComplete, &sync, TRUE, TRUE, TRUE);
  // The IRP serves as the lock's tag, and SyncComplete releases the lock with the same tag. When
  // the device is being removed the IRP was never sent, so it is freed here directly.
  if (!AcquireRemoveLock(irp)) {
    IoFreeIrp(irp);
    return STATUS_DELETE_PENDING;
  }
  NTSTATUS status = SubmitToLowerDriver(irp, control);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout = RelativeMs(timeoutMs);
    NTSTATUS wait = KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE,
                                          timeoutMs == kNoTimeout ? nullptr : &timeout);
    if (wait == STATUS_TIMEOUT) {
      // Cancelling only asks for an early end. The second wait has no limit because the lower
      // driver may still use the IRP, the caller's URB and the context on this stack until the
      // completion routine has run. The answer stays STATUS_IO_TIMEOUT even if the request
      // finished meanwhile.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
      IoFreeIrp(irp);
      return STATUS_IO_TIMEOUT;
    }
  }
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// Builds an internal device control IRP and runs it to its end. It refuses to work above
// PASSIVE_LEVEL, since SendIrpSync waits, and before a lower device is bound.
NTSTATUS UsbTransport::SendInternalSync(ULONG ioControlCode, PVOID argument1, BOOLEAN control, LONG timeoutMs) {
  if (binding_.lowerDevice == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  PIRP irp = IoAllocateIrp(binding_.lowerDevice->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  return SendIrpSync(irp, control, timeoutMs);
}

// Returns after the request has ended, so callers may read the results from their URB and free it
// right away. The URB remains theirs on success and on failure.
NTSTATUS UsbTransport::SendUrbSync(PURB urb) {
  if (urb == nullptr) return STATUS_INVALID_PARAMETER;
  return SendInternalSync(IOCTL_INTERNAL_USB_SUBMIT_URB, urb,
                          IsControlFunction(urb->UrbHeader.Function) ? TRUE : FALSE, kUrbTimeoutMs);
}

NTSTATUS UsbTransport::ResetPort() {
  return SendInternalSync(IOCTL_INTERNAL_USB_RESET_PORT, nullptr, FALSE, kUrbTimeoutMs);
}

// Unlike ResetPort, this makes the bus treat the device as unplugged and plugged in again, so it
// is enumerated anew.
NTSTATUS UsbTransport::CyclePort() {
  return SendInternalSync(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, FALSE, kUrbTimeoutMs);
}

NTSTATUS UsbTransport::GetTopologyAddress(PUSB_TOPOLOGY_ADDRESS address) {
  if (address == nullptr) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(address, sizeof(*address));
  return SendInternalSync(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, address, FALSE, kUrbTimeoutMs);
}

// Works in two ways. At DISPATCH_LEVEL it cannot wait, so it calls the bus interface that
// TransportOpen obtained and fails if there is none; below that it sends a URB and waits.
NTSTATUS UsbTransport::GetCurrentFrame(PULONG frame) {
  if (frame == nullptr) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (!busBound_ || bus_.QueryBusTime == nullptr) return STATUS_UNSUCCESSFUL;
    return bus_.QueryBusTime(bus_.BusContext, frame);
  }
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(URB));
  urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
  urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  NTSTATUS status = SendUrbSync(urb);
  // On failure the caller's value is left as it was, so the status has to be checked before the
  // frame is used.
  if (NT_SUCCESS(status)) *frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
  ExFreePoolWithTag(urb, kTagUrb);
  return status;
}

// Runs one class or vendor request. On entry *length is the size asked for, on return the bytes
// moved, or 0 after a failure. Call it at PASSIVE_LEVEL, because it waits for controlMutex_
// without a limit.
NTSTATUS UsbTransport::ControlRequest(USHORT function, BOOLEAN in, UCHAR request, USHORT value, USHORT index,
                                      PVOID buffer, ULONG* length) {
  // The request's length field has 16 bits, so more than 0xFFFF bytes cannot be asked for. A zero
  // length may come with a null buffer.
  if (length == nullptr || (*length > 0 && buffer == nullptr) || *length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(URB));
  ULONG asked = *length;
  // For IN requests a short answer is a success: when 64 bytes are asked for and 3 arrive, *length
  // becomes 3.
  UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, 0,
                        request, value, index, buffer, nullptr, asked, nullptr);
  // Shared with GetDescriptor, so one class, vendor or descriptor request is under way at a time.
  // The mutex is taken outside submissionMutex_, and that order must be kept.
  KeWaitForSingleObject(&controlMutex_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = SendUrbSync(urb);
  KeReleaseMutex(&controlMutex_, FALSE);
  // The count comes back from below, so it is cut to the size asked for before a caller uses it as
  // a length.
  ULONG moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
  *length = NT_SUCCESS(status) ? (moved < asked ? moved : asked) : 0;
  ExFreePoolWithTag(urb, kTagUrb);
  return status;
}

NTSTATUS UsbTransport::ClassRequest(BOOLEAN in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                    ULONG* length) {
  return ControlRequest(URB_FUNCTION_CLASS_INTERFACE, in, request, value, index, buffer, length);
}

NTSTATUS UsbTransport::VendorRequest(BOOLEAN in, UCHAR recipient, UCHAR request, USHORT value, USHORT index,
                                     PVOID buffer, ULONG* length) {
  // Indexed by recipient: 0 device, 1 interface, 2 endpoint, 3 other. A recipient of 4 or more is
  // refused.
  static const USHORT functions[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                     URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
  if (recipient >= ARRAYSIZE(functions)) return STATUS_INVALID_PARAMETER;
  return ControlRequest(functions[recipient], in, request, value, index, buffer, length);
}

// Reads a descriptor into a buffer it allocates. On success the caller owns the buffer and frees
// it with kTagDescriptor; on failure *buffer is null and there is nothing to free. The read may be
// short, so callers compare *returned with what they need.
NTSTATUS UsbTransport::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, PUCHAR* buffer,
                                     ULONG* returned) {
  if (buffer == nullptr || returned == nullptr || length == 0 || length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  *returned = 0;
  auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kTagDescriptor));
  if (data == nullptr) return STATUS_NO_MEMORY;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
  if (urb == nullptr) {
    ExFreePoolWithTag(data, kTagDescriptor);
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(urb, sizeof(URB));
  // Bytes the device did not send read as zero. ReadDescriptors relies on this when it takes
  // wTotalLength from the block before it has checked the returned size.
  RtlZeroMemory(data, length);
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, data,
                               nullptr, length, nullptr);
  KeWaitForSingleObject(&controlMutex_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = SendUrbSync(urb);
  KeReleaseMutex(&controlMutex_, FALSE);
  ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
  ExFreePoolWithTag(urb, kTagUrb);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(data, kTagDescriptor);
    return status;
  }
  *buffer = data;
  *returned = moved < length ? moved : length;
  return STATUS_SUCCESS;
}

// Resets the pipe on the host side and clears the endpoint's halt. StopBulkPipes uses it on a pipe
// that does not drain. It waits for the URB and so needs PASSIVE_LEVEL.
NTSTATUS UsbTransport::ResetPipe(UsbPipe* pipe) {
  if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(URB));
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = pipe->handle;
  NTSTATUS status = SendUrbSync(urb);
  ExFreePoolWithTag(urb, kTagUrb);
  return status;
}

// ---------------------------------------------------------------------------
// Open and close

NTSTATUS UsbTransport::QueryBusInterface() {
  PIRP irp = IoAllocateIrp(binding_.lowerDevice->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A PnP IRP has to start with this status: a stack that does not know the interface leaves it
  // unchanged, and the query then reads as failed.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  // Version 1 of the interface is the one that offers IsDeviceHighSpeed, from which TransportOpen
  // derives the packet rates.
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus_);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  RtlZeroMemory(&bus_, sizeof(bus_));
  return SendIrpSync(irp, FALSE, kNoTimeout);
}

// Reads a US English string descriptor into text, which needs room for 128 characters: up to 127
// and the terminator. The text is already empty when a read fails, and ReadDescriptors goes on
// without it.
NTSTATUS UsbTransport::ReadString(UCHAR index, WCHAR* text) {
  text[0] = 0;
  // Index 0 in a device descriptor means that the device has no such string, which is not an
  // error.
  if (index == 0) return STATUS_SUCCESS;
  PUCHAR head;
  ULONG got;
  // Strings vary in length, so a first short read fetches the length byte and a second one asks
  // for exactly that many bytes.
  NTSTATUS status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, USB_LANGUAGE_ID_US_ENGLISH, 4, &head, &got);
  if (!NT_SUCCESS(status)) return status;
  ULONG length = got >= 2 && head[1] == USB_STRING_DESCRIPTOR_TYPE ? head[0] : 0;
  ExFreePoolWithTag(head, kTagDescriptor);
  if (length < 2) return STATUS_UNSUCCESSFUL;
  PUCHAR whole;
  status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, USB_LANGUAGE_ID_US_ENGLISH, length, &whole, &got);
  if (!NT_SUCCESS(status)) return status;
  ULONG bytes = got < length ? got : length;
  // Two bytes of header precede the UTF-16 text: a descriptor of 14 bytes holds (14 - 2) / 2 = 6
  // characters.
  ULONG units = bytes >= 2 ? (bytes - 2) / 2 : 0;
  if (units > 127) units = 127;
  for (ULONG i = 0; i < units; ++i) text[i] = static_cast<WCHAR>(whole[2 + 2 * i] | whole[3 + 2 * i] << 8);
  text[units] = 0;
  ExFreePoolWithTag(whole, kTagDescriptor);
  return STATUS_SUCCESS;
}

// Fetches the device descriptor, the two strings and the whole configuration chain, checking each
// descriptor before it is kept. A failure part way leaves what was stored so far for TransportOpen
// to free.
NTSTATUS UsbTransport::ReadDescriptors() {
  PUCHAR data;
  ULONG got;
  NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR), &data, &got);
  if (!NT_SUCCESS(status)) return status;
  bool usable = got >= sizeof(USB_DEVICE_DESCRIPTOR) && data[0] >= sizeof(USB_DEVICE_DESCRIPTOR) &&
                data[1] == USB_DEVICE_DESCRIPTOR_TYPE;
  if (usable) RtlCopyMemory(&deviceDescriptor_, data, sizeof(deviceDescriptor_));
  ExFreePoolWithTag(data, kTagDescriptor);
  if (!usable) return STATUS_UNSUCCESSFUL;

  // The strings are for people; a device without them still works.
  ReadString(deviceDescriptor_.iManufacturer, manufacturer_);
  ReadString(deviceDescriptor_.iProduct, product_);

  // The length of the chain is known only from its header, so the header is read alone first, and
  // its total is checked against kUsbMaxConfigurationLength before that much is allocated.
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR), &data, &got);
  if (!NT_SUCCESS(status)) return status;
  auto* head = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data);
  ULONG total = head->wTotalLength;
  usable = got >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && head->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
           head->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
           total >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && total <= kUsbMaxConfigurationLength;
  ExFreePoolWithTag(data, kTagDescriptor);
  if (!usable) return STATUS_UNSUCCESSFUL;

  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &data, &got);
  if (!NT_SUCCESS(status)) return status;
  head = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data);
  // The whole chain must have arrived and still state the same length.
  if (got != total || head->wTotalLength != total || head->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      head->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    ExFreePoolWithTag(data, kTagDescriptor);
    return STATUS_UNSUCCESSFUL;
  }
  // The buffer now belongs to configuration_ and FreeAll releases it, also when the validation
  // that follows rejects it.
  configuration_ = head;
  return ValidateConfiguration();
}

// Walks the chain once and checks that each descriptor has at least two bytes and ends inside the
// total. The later walks step by the length byte without checking it again, so they may run only
// on a chain that has passed here.
NTSTATUS UsbTransport::ValidateConfiguration() const {
  const auto* base = reinterpret_cast<const UCHAR*>(configuration_);
  ULONG total = configuration_->wTotalLength;
  ULONG interfaces = 0;
  for (ULONG at = 0; at < total;) {
    if (total - at < 2) return STATUS_UNSUCCESSFUL;
    ULONG length = base[at];
    UCHAR type = base[at + 1];
    // A length of 0 would keep the walk on the same spot for ever, and one beyond the remaining
    // bytes would lead past the buffer.
    if (length < 2 || length > total - at) return STATUS_UNSUCCESSFUL;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // Checking the full size here lets later code read the fields of interface and endpoint
      // descriptors without a check of its own. A chain without an interface is refused at the
      // end.
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) return STATUS_UNSUCCESSFUL;
      ++interfaces;
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      return STATUS_UNSUCCESSFUL;
    }
    at += length;
  }
  return interfaces > 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Matches the interface number and alternate exactly; the -1 arguments leave class, subclass and
// protocol open. The result points into configuration_ and is valid until FreeAll.
PUSB_INTERFACE_DESCRIPTOR UsbTransport::FindInterfaceDescriptor(UCHAR interfaceNumber, UCHAR alternateSetting) const {
  if (configuration_ == nullptr) return nullptr;
  return USBD_ParseConfigurationDescriptorEx(configuration_, configuration_, interfaceNumber, alternateSetting, -1,
                                             -1, -1);
}

// Searches the descriptors between this alternate and the next interface descriptor. The stop
// matters because other alternates of an interface commonly repeat the same endpoint address with
// another packet size.
PUSB_ENDPOINT_DESCRIPTOR UsbTransport::FindEndpointDescriptor(PUSB_INTERFACE_DESCRIPTOR alternate,
                                                              UCHAR address) const {
  auto* base = reinterpret_cast<PUCHAR>(configuration_);
  ULONG total = configuration_->wTotalLength;
  ULONG at = static_cast<ULONG>(reinterpret_cast<PUCHAR>(alternate) - base) + alternate->bLength;
  while (at < total) {
    PUCHAR d = base + at;
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[2] == address) return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
    at += d[0];
  }
  return nullptr;
}

// Keeps a copy of a select request's answer, since the URB that holds it is freed soon after. A
// new answer replaces the old one with the same interface number, so interfaces_ holds one entry
// per interface, showing its current alternate.
NTSTATUS UsbTransport::KeepInterface(const USBD_INTERFACE_INFORMATION* info) {
  if (!InterfaceInfoConsistent(info)) return STATUS_UNSUCCESSFUL;
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, info->Length, kTagInfo));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, info, info->Length);
  for (ULONG i = 0; i < interfaceCount_; ++i) {
    if (interfaces_[i]->InterfaceNumber == info->InterfaceNumber) {
      ExFreePoolWithTag(interfaces_[i], kTagInfo);
      interfaces_[i] = copy;
      return STATUS_SUCCESS;
    }
  }
  // The table is full and the number is new, so the copy has no owner and is freed here.
  if (interfaceCount_ == ARRAYSIZE(interfaces_)) {
    ExFreePoolWithTag(copy, kTagInfo);
    return STATUS_UNSUCCESSFUL;
  }
  interfaces_[interfaceCount_++] = copy;
  return STATUS_SUCCESS;
}

// Collects the format of one alternate from its class-specific descriptors. An alternate without
// them, such as a MIDI one, succeeds with the format fields left at zero. A descriptor that is too
// short or of a subtype not handled here fails the whole alternate.
NTSTATUS UsbTransport::ParseStreamingDescriptors(UCHAR interfaceNumber, UCHAR alternateSetting,
                                                 UsbFormatInfo* format) {
  PUSB_INTERFACE_DESCRIPTOR alternate = FindInterfaceDescriptor(interfaceNumber, alternateSetting);
  if (alternate == nullptr) return STATUS_UNSUCCESSFUL;
  if (alternate->bInterfaceClass != USB_DEVICE_CLASS_AUDIO &&
      alternate->bInterfaceClass != USB_DEVICE_CLASS_VENDOR_SPECIFIC) {
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(format, sizeof(*format));
  const bool audio = alternate->bInterfaceClass == USB_DEVICE_CLASS_AUDIO;
  format->midiStreaming = audio && alternate->bInterfaceSubClass == USB_AUDIO_SUBCLASS_MIDISTREAMING;
  const bool audioStreaming = audio && alternate->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
  // The two audio class versions use the same subtypes with different layouts, so the protocol
  // byte decides which offsets are read below.
  const bool class2 = alternate->bInterfaceProtocol == USB_AUDIO_PROTOCOL_IP_VERSION_02_00;

  auto* base = reinterpret_cast<PUCHAR>(configuration_);
  ULONG total = configuration_->wTotalLength;
  ULONG at = static_cast<ULONG>(reinterpret_cast<PUCHAR>(alternate) - base) + alternate->bLength;
  // The chain was checked whole when it was read: every length lies inside it.
  for (; at < total; at += base[at]) {
    PUCHAR d = base + at;
    ULONG length = d[0];
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    // MIDI jacks and vendor descriptors, class-specific endpoints and any
    // further standard descriptor are not the format's.
    if (d[1] != USB_AUDIO_CS_INTERFACE || !audioStreaming) continue;
    if (length < 3) return STATUS_UNSUCCESSFUL;
    switch (d[2]) {
      case USB_AUDIO_AS_GENERAL:
        if (class2) {
          // bTerminalLink, bmControls, bFormatType, bmFormats, bNrChannels.
          if (length < 11) return STATUS_UNSUCCESSFUL;
          format->terminalLink = d[3];
          // Bit 0 of bmFormats stands for PCM. Other formats leave the tag at 0.
          format->formatTag = (d[6] & 1) != 0 ? USB_AUDIO_FORMAT_TAG_PCM : 0;
          format->channels = d[10];
        } else {
          // bTerminalLink, bDelay, wFormatTag.
          if (length < 7) return STATUS_UNSUCCESSFUL;
          format->terminalLink = d[3];
          format->formatTag = static_cast<USHORT>(Read16(d + 5));
        }
        break;
      case USB_AUDIO_AS_FORMAT_TYPE:
        if (class2) {
          // bFormatType, bSubslotSize, bBitResolution.
          if (length < 6) return STATUS_UNSUCCESSFUL;
          // In this layout the descriptor lists no sample rates, so rateCount, minRate and maxRate
          // stay 0 here.
          format->subframeSize = d[4];
          format->bitResolution = d[5];
        } else {
          // bFormatType, bNrChannels, bSubframeSize, bBitResolution,
          // bSamFreqType and the rates.
          if (length < 8) return STATUS_UNSUCCESSFUL;
          format->channels = d[4];
          format->subframeSize = d[5];
          format->bitResolution = d[6];
          ULONG count = d[7];
          // A count of 0 means a continuous range: the lowest and highest rate follow, 3 bytes
          // each, so the descriptor needs 8 + 6 = 14 bytes.
          if (count == 0) {
            if (length < 14) return STATUS_UNSUCCESSFUL;
            format->rateCount = 0;
            format->minRate = Read24(d + 8);
            format->maxRate = Read24(d + 11);
          } else {
            // Three discrete rates need 8 + 3 * 3 = 17 bytes. The second test keeps the loop
            // within the rates array.
            if (length < 8 + 3 * count || count > kUsbMaxDiscreteRates) return STATUS_UNSUCCESSFUL;
            format->rateCount = count;
            for (ULONG r = 0; r < count; ++r) format->rates[r] = Read24(d + 8 + 3 * r);
            // The range is taken from the first and last entries as the device lists them: 44100,
            // 48000, 96000 gives 44100 to 96000.
            format->minRate = format->rates[0];
            format->maxRate = format->rates[count - 1];
          }
        }
        break;
      case USB_AUDIO_AS_FORMAT_SPECIFIC:  // the encoder descriptor of the newer layout
        break;
      case USB_AUDIO_AS_DECODER:
        if (class2) break;
        return STATUS_UNSUCCESSFUL;
      default:
        return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

// Releases the pipe's buffers and the record itself. The caller must drop its pointer in pipes_.
void UsbTransport::FreePipe(UsbPipe* pipe) {
  if (pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt) {
    if (pipe->inFlight > 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) {
      // Set before the cancel, so that a read completing meanwhile is not sent again. Transfers in
      // flight still point at this pipe, hence the wait for idleEvent, which needs PASSIVE_LEVEL.
      pipe->stopping = TRUE;
      CancelPipeTransfers(pipe);
      KeWaitForSingleObject(&pipe->idleEvent, Executive, KernelMode, FALSE, nullptr);
    }
  }
  for (PUCHAR& buffer : pipe->dataBuffers) {
    if (buffer == nullptr) continue;
    // Contiguous memory has its own free routine; BuildPipes recorded in this flag which allocator
    // it used.
    if (pipe->contiguous) {
      MmFreeContiguousMemory(buffer);
    } else {
      ExFreePoolWithTag(buffer, kTagData);
    }
    buffer = nullptr;
  }
  // The record was built with placement new in pool memory, so it is destroyed by hand before the
  // memory goes back.
  pipe->~UsbPipe();
  ExFreePoolWithTag(pipe, kTagPipe);
}

// Frees one interface's pipes and closes the gaps, keeping the order of the others. With pipes of
// interfaces 1, 2, 1 and a request for 1, the pipe of interface 2 moves to slot 0, the other slots
// become null and the count is 1.
void UsbTransport::FreePipesOf(UCHAR interfaceNumber) {
  ULONG kept = 0;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (pipes_[i]->interfaceNumber == interfaceNumber) {
      FreePipe(pipes_[i]);
    } else {
      pipes_[kept++] = pipes_[i];
    }
  }
  for (ULONG i = kept; i < pipeCount_; ++i) pipes_[i] = nullptr;
  pipeCount_ = kept;
}

// Replaces the pipe records of an interface with those of the alternate just selected. If it fails
// part way, the pipes made so far stay in pipes_, and the next FreePipesOf for this interface or
// FreeAll releases them.
NTSTATUS UsbTransport::BuildPipes(const USBD_INTERFACE_INFORMATION* info) {
  if (!InterfaceInfoConsistent(info)) return STATUS_UNSUCCESSFUL;
  // Done first, because the old handles belong to the previous selection and their slots may be
  // needed for the new pipes.
  FreePipesOf(info->InterfaceNumber);
  PUSB_INTERFACE_DESCRIPTOR alternate = FindInterfaceDescriptor(info->InterfaceNumber, info->AlternateSetting);
  if (alternate == nullptr) return STATUS_UNSUCCESSFUL;
  UsbFormatInfo format{};
  const bool control = alternate->bInterfaceClass == USB_DEVICE_CLASS_AUDIO &&
                       alternate->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
  // An audio control interface carries no stream format, so its pipes get an empty one.
  if (!control) {
    NTSTATUS status = ParseStreamingDescriptors(info->InterfaceNumber, info->AlternateSetting, &format);
    if (!NT_SUCCESS(status)) return status;
  }
  // pipeCount_ does not exceed kUsbMaxPipes, so the subtraction cannot wrap, and the loop below
  // needs no test of its own.
  if (info->NumberOfPipes > kUsbMaxPipes - pipeCount_) return STATUS_UNSUCCESSFUL;

  for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
    const USBD_PIPE_INFORMATION& from = info->Pipes[p];
    PUSB_ENDPOINT_DESCRIPTOR endpoint = FindEndpointDescriptor(alternate, from.EndpointAddress);
    if (endpoint == nullptr || static_cast<ULONG>(from.PipeType) > UsbdPipeTypeInterrupt) return STATUS_UNSUCCESSFUL;
    // wMaxPacketSize: the size in bits 0..10, further transactions in bits
    // 11..12 (high speed only, 3 is reserved), bits 13..15 reserved.
    ULONG w = endpoint->wMaxPacketSize;
    // With wMaxPacketSize 0x1400 the size is 0x400 = 1024 and the further transactions are 2, so
    // the pipe moves up to 1024 * 3 = 3072 bytes in a microframe.
    ULONG size = w & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
    ULONG extra = USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w);
    if ((w & 0xE000) != 0 || size > 1024 || extra == 3 || (!stream_.highSpeed && (extra != 0 || size > 1023))) {
      return STATUS_UNSUCCESSFUL;
    }
    // A feedback endpoint whose packet cannot hold the bus speed's value
    // (3 bytes at full speed, 4 at high speed) never delivers one.
    const UCHAR attributes = endpoint->bmAttributes;
    const bool in = USB_ENDPOINT_DIRECTION_IN(from.EndpointAddress) != 0;
    const bool isochronous = (attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
    const bool feedback = isochronous && in &&
                          (attributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK) ==
                              USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT;
    if (feedback && size * (extra + 1) < (stream_.highSpeed ? 4u : 3u)) return STATUS_UNSUCCESSFUL;
    // Nonpaged memory, since completion routines use the record at DISPATCH_LEVEL.
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbPipe), kTagPipe);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(memory, sizeof(UsbPipe));
    auto* pipe = new (memory) UsbPipe;
    pipe->endpointAddress = from.EndpointAddress;
    pipe->type = from.PipeType;
    pipe->maximumPacketSize = size * (extra + 1);
    pipe->interval = from.Interval;
    pipe->handle = from.PipeHandle;
    pipe->interfaceNumber = info->InterfaceNumber;
    pipe->alternateSetting = info->AlternateSetting;
    pipe->interfaceClass = alternate->bInterfaceClass;
    pipe->interfaceSubClass = alternate->bInterfaceSubClass;
    pipe->format = format;
    pipe->format.in = in ? TRUE : FALSE;
    pipe->format.asynchronous =
        isochronous && (attributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK) ==
                           USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS;
    // A feedback endpoint is an isochronous IN endpoint of usage type 01.
    pipe->feedback = feedback ? TRUE : FALSE;
    // A feedback pipe starts out inactive; the others are active from the beginning.
    pipe->active = pipe->feedback ? FALSE : TRUE;
    // Starts signalled: with nothing in flight, a stop has nothing to wait for. The first transfer
    // clears the event and the last one to end sets it.
    KeInitializeEvent(&pipe->idleEvent, NotificationEvent, TRUE);
    InitializeListHead(&pipe->transfers);
    // Entered in the table before its data buffers are allocated, so a failed allocation below
    // leaves a pipe that the normal release paths find.
    pipes_[pipeCount_++] = pipe;

    if (pipe->type == UsbdPipeTypeIsochronous) {
      // Room for 4 ms of packets: 4 * 8 * 1024 = 32768 bytes for a 1024-byte high-speed pipe, or 4
      // * 1 * 192 = 768 for a 192-byte full-speed one.
      pipe->dataBufferSize = 4 * stream_.packetsPerMs * pipe->maximumPacketSize;
      // Isochronous OUT buffers are physically contiguous and IN buffers come from the pool.
      // FreePipe reads this flag to choose the matching free.
      pipe->contiguous = !in && !pipe->feedback;
      for (PUCHAR& buffer : pipe->dataBuffers) {
        if (pipe->contiguous) {
          PHYSICAL_ADDRESS low, high, boundary;
          low.QuadPart = 0;
          // All bits set, so memory at any physical address will do; a boundary of 0 adds no
          // further restriction.
          high.QuadPart = -1;
          boundary.QuadPart = 0;
          buffer = static_cast<PUCHAR>(
              MmAllocateContiguousMemorySpecifyCache(pipe->dataBufferSize, low, high, boundary, MmCached));
        } else {
          buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, pipe->dataBufferSize, kTagData));
        }
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(buffer, pipe->dataBufferSize);
      }
    }
  }
  return STATUS_SUCCESS;
}

// Selects the configuration with alternate 0 of its interfaces, then keeps the answer and builds
// the pipes of each. It runs once the chain is validated; the streaming alternates follow later in
// TransportOpen.
NTSTATUS UsbTransport::SelectConfiguration() {
  // The list passed on must end with an entry whose descriptor is null. The loop therefore fills
  // 32 entries at most, and the zeroed last one is the end mark.
  USBD_INTERFACE_LIST_ENTRY list[33] = {};
  ULONG count = 0;
  ULONG endpoints = 0;
  PVOID position = configuration_;
  while (count < configuration_->bNumInterfaces && count < ARRAYSIZE(list) - 1) {
    PUSB_INTERFACE_DESCRIPTOR i =
        USBD_ParseConfigurationDescriptorEx(configuration_, position, -1, 0, -1, -1, -1);
    if (i == nullptr) break;
    list[count++].InterfaceDescriptor = i;
    endpoints += i->bNumEndpoints;
    // The next search starts behind the interface just found; otherwise it would return the same
    // one again.
    position = reinterpret_cast<PUCHAR>(i) + i->bLength;
  }
  if (count == 0 || endpoints > kUsbMaxPipes) return STATUS_UNSUCCESSFUL;
  PURB urb = USBD_CreateConfigurationRequestEx(configuration_, list);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = SendUrbSync(urb);
  if (NT_SUCCESS(status)) {
    // Stored before the interfaces are processed, so that TransportOpen can still deselect the
    // configuration when one of them is rejected.
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    for (ULONG k = 0; k < count && NT_SUCCESS(status); ++k) {
      // The Interface pointers lead into the URB, so they have to be copied and used before it is
      // freed below.
      status = KeepInterface(list[k].Interface);
      if (NT_SUCCESS(status)) status = BuildPipes(list[k].Interface);
    }
  }
  ExFreePool(urb);
  return status;
}

// Switches one interface to another alternate and rebuilds its pipes. UsbPipe pointers obtained
// for this interface earlier are no longer valid after a successful switch. A configuration must
// be selected first.
NTSTATUS UsbTransport::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  if (configurationHandle_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  PUSB_INTERFACE_DESCRIPTOR alternate = FindInterfaceDescriptor(interfaceNumber, alternateSetting);
  if (alternate == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG pipes = alternate->bNumEndpoints;
  if (pipes > kUsbMaxPipes) return STATUS_UNSUCCESSFUL;
  USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, size);
  UsbBuildSelectInterfaceRequest(urb, size, configurationHandle_, interfaceNumber, alternateSetting);
  // The request must state the size of an interface record with this many pipes. The same value is
  // expected back in the answer below.
  urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(pipes);
  for (ULONG p = 0; p < pipes; ++p) {
    urb->UrbSelectInterface.Interface.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  }
  NTSTATUS status = SendUrbSync(urb);
  if (NT_SUCCESS(status)) {
    const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
    // The answer must describe the interface and alternate asked for, with the record size
    // requested. Otherwise its pipe records are not used.
    if (info.InterfaceNumber != interfaceNumber || info.AlternateSetting != alternateSetting ||
        info.Length != GET_USBD_INTERFACE_SIZE(pipes)) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      status = KeepInterface(&info);
      if (NT_SUCCESS(status)) status = BuildPipes(&info);
    }
  }
  ExFreePoolWithTag(urb, kTagUrb);
  return status;
}

// Moves the streaming interfaces of the table to their working alternate (mode 0) or back to
// alternate 0 (other modes). A failure does not stop the loop: the remaining interfaces are still
// tried, and the first failure is returned.
NTSTATUS UsbTransport::SelectStreamingAlternates(ULONG mode) {
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG t = 0; t < tableCount_; ++t) {
    const UsbInterfaceTableEntry& entry = table_[t];
    const USBD_INTERFACE_INFORMATION* current = nullptr;
    for (ULONG i = 0; i < interfaceCount_; ++i) {
      if (interfaces_[i]->InterfaceNumber == entry.interfaceNumber) current = interfaces_[i];
    }
    if (current == nullptr) {
      result = NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result;
      continue;
    }
    if (!IsStreamingInterface(current->Class, current->SubClass)) continue;
    UCHAR target = mode == 0 ? entry.streamingAlternate : 0;
    // An interface already at its target is left alone, so its pipes and their buffers survive.
    if (current->AlternateSetting == target) continue;
    NTSTATUS status = SelectInterface(entry.interfaceNumber, target);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

// Finds the first clock source and the first clock selector of the audio control interface. A
// device without that interface, its header or such entities succeeds with the identifiers left at
// 0; a malformed descriptor in the header's range is an error.
NTSTATUS UsbTransport::FindClockEntities() {
  clockSourceId_ = 0;
  clockSourceFixed_ = FALSE;
  clockSelectorId_ = 0;
  PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(
      configuration_, configuration_, -1, -1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
  if (control == nullptr) return STATUS_SUCCESS;
  const bool class2 = control->bInterfaceProtocol == USB_AUDIO_PROTOCOL_IP_VERSION_02_00;
  auto* base = reinterpret_cast<PUCHAR>(configuration_);
  ULONG total = configuration_->wTotalLength;
  ULONG at = static_cast<ULONG>(reinterpret_cast<PUCHAR>(control) - base) + control->bLength;
  // The class-specific header follows the interface descriptor.
  for (; at < total; at += base[at]) {
    if (base[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) return STATUS_SUCCESS;
    if (base[at + 1] == USB_AUDIO_CS_INTERFACE && base[at] >= 3 && base[at + 2] == USB_AUDIO_AC_HEADER) break;
  }
  if (at >= total) return STATUS_SUCCESS;
  PUCHAR header = base + at;
  // wTotalLength of the header: offset 6 in the newer layout (after
  // bCategory), 5 in the older one.
  ULONG lengthAt = class2 ? 6 : 5;
  if (header[0] < lengthAt + 2) return STATUS_UNSUCCESSFUL;
  // The header's total covers itself and the unit and terminal descriptors after it. It must be at
  // least the header's own length and end inside the configuration, as it sets the end of the walk
  // below.
  ULONG span = Read16(header + lengthAt);
  if (span < header[0] || span > total - at) return STATUS_UNSUCCESSFUL;
  ULONG end = at + span;
  for (at += header[0]; at < end; at += base[at]) {
    PUCHAR d = base + at;
    // The earlier validation checked lengths against the whole chain; here a descriptor must also
    // end within the header's range.
    if (d[0] > end - at) return STATUS_UNSUCCESSFUL;
    if (d[1] != USB_AUDIO_CS_INTERFACE) continue;
    if (d[0] < 3) return STATUS_UNSUCCESSFUL;
    if (d[2] == USB_AUDIO_AC_CLOCK_SOURCE && clockSourceId_ == 0) {
      if (d[0] < 5) return STATUS_UNSUCCESSFUL;  // bClockID, bmAttributes
      clockSourceId_ = d[3];
      // The low two bits of bmAttributes give the clock type, where 1 is an internal clock with a
      // fixed rate.
      clockSourceFixed_ = (d[4] & 3) == 1 ? TRUE : FALSE;
    } else if (d[2] == USB_AUDIO_AC_CLOCK_SELECTOR && clockSelectorId_ == 0) {
      if (d[0] < 4) return STATUS_UNSUCCESSFUL;  // bClockID
      clockSelectorId_ = d[3];
    }
  }
  return STATUS_SUCCESS;
}

// Brings the device to its streaming alternates. It may be called again on an open transport,
// since it drops the old state first. If a step fails after the configuration was selected, the
// device is deselected again and the records are freed, leaving no pipes behind.
NTSTATUS UsbTransport::TransportOpen(const UsbInterfaceTable& interfaceTable) {
  if (binding_.lowerDevice == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (interfaceTable.count > ARRAYSIZE(table_) || (interfaceTable.count > 0 && interfaceTable.entries == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  FreeAll();
  tableCount_ = interfaceTable.count;
  // The entries are copied, so the caller's table need not outlive the call.
  for (ULONG t = 0; t < tableCount_; ++t) table_[t] = interfaceTable.entries[t];

  if (busBound_ && bus_.InterfaceDereference != nullptr) bus_.InterfaceDereference(bus_.BusContext);
  busBound_ = FALSE;
  NTSTATUS status = QueryBusInterface();
  if (NT_SUCCESS(status)) {
    busBound_ = TRUE;
    stream_.highSpeed = bus_.IsDeviceHighSpeed != nullptr && bus_.IsDeviceHighSpeed(bus_.BusContext);
  } else {
    // The query failing is not fatal: the device is then treated as full speed, and
    // GetCurrentFrame has no bus interface to call at DISPATCH_LEVEL.
    RtlZeroMemory(&bus_, sizeof(bus_));
    stream_.highSpeed = FALSE;
  }
  // High speed has 8 microframes per millisecond, so 32 packets make a URB of 4 ms; at full speed
  // 4 packets cover the same time.
  stream_.packetsPerSecond = stream_.highSpeed ? 8000 : 1000;
  stream_.packetsPerMs = stream_.highSpeed ? 8 : 1;
  stream_.urbPackets = stream_.highSpeed ? 32 : 4;

  status = ReadDescriptors();
  if (NT_SUCCESS(status)) status = SelectConfiguration();
  if (!NT_SUCCESS(status)) {
    if (configurationHandle_ != nullptr) TransportClose();
    FreeAll();
    return status;
  }
  // Each interface in the caller's table must be among those just selected, or the device is not
  // the one the table describes.
  for (ULONG t = 0; t < tableCount_ && NT_SUCCESS(status); ++t) {
    bool found = false;
    for (ULONG i = 0; i < interfaceCount_; ++i) found |= interfaces_[i]->InterfaceNumber == table_[t].interfaceNumber;
    if (!found) status = STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) status = SelectStreamingAlternates(0);
  if (NT_SUCCESS(status) && stream_.highSpeed) status = FindClockEntities();
  if (!NT_SUCCESS(status)) TransportClose();
  return status;
}

void UsbTransport::TransportClose() {
  // Comes first, while the handles are still valid: stopping may have to reset a pipe, and the
  // transfers need their pipes until they end.
  StopBulkPipes();
  if (configurationHandle_ != nullptr && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
    if (urb != nullptr) {
      RtlZeroMemory(urb, sizeof(URB));
      // Selecting a null configuration puts the device back into its unconfigured state. The
      // result is not looked at, since the records are freed either way.
      UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
      SendUrbSync(urb);
      ExFreePoolWithTag(urb, kTagUrb);
    }
  }
  FreeAll();
}

// Returns the object to its closed state. It clears what it frees, so repeated calls find nothing
// left. It sends nothing to the device except cancels for transfers still in flight.
void UsbTransport::FreeAll() {
  KIRQL irql;
  KeAcquireSpinLock(&midiOutLock_, &irql);
  UsbBulkTransfer* pending = midiOutPending_;
  midiOutPending_ = nullptr;
  KeReleaseSpinLock(&midiOutLock_, irql);
  // This transfer was still being filled: it is in no pipe's list and not counted in inFlight, so
  // dropping its one reference frees it along with its unsent packets.
  if (pending != nullptr) ReleaseBulkTransfer(pending);
  for (ULONG i = 0; i < pipeCount_; ++i) {
    FreePipe(pipes_[i]);
    pipes_[i] = nullptr;
  }
  pipeCount_ = 0;
  for (ULONG i = 0; i < interfaceCount_; ++i) {
    ExFreePoolWithTag(interfaces_[i], kTagInfo);
    interfaces_[i] = nullptr;
  }
  interfaceCount_ = 0;
  if (configuration_ != nullptr) ExFreePoolWithTag(configuration_, kTagDescriptor);
  configuration_ = nullptr;
  configurationHandle_ = nullptr;
  clockSourceId_ = 0;
  clockSourceFixed_ = FALSE;
  clockSelectorId_ = 0;
}

UsbPipe* UsbTransport::FindPipe(UCHAR endpointAddress) const {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (pipes_[i]->endpointAddress == endpointAddress) return pipes_[i];
  }
  return nullptr;
}

// Bulk and interrupt pipes of a MIDI streaming interface qualify, and so do those of a
// vendor-specific interface, which is taken to carry MIDI in another packet layout (see
// MidiLayout).
BOOLEAN UsbTransport::IsMidiPipe(const UsbPipe* pipe) const {
  if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) return FALSE;
  return pipe->format.midiStreaming || pipe->interfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC;
}

UsbPipe* UsbTransport::MidiInPipe() const {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (IsMidiPipe(pipes_[i]) && USB_ENDPOINT_DIRECTION_IN(pipes_[i]->endpointAddress)) return pipes_[i];
  }
  return nullptr;
}

UsbPipe* UsbTransport::MidiOutPipe() const {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (IsMidiPipe(pipes_[i]) && USB_ENDPOINT_DIRECTION_OUT(pipes_[i]->endpointAddress)) return pipes_[i];
  }
  return nullptr;
}

void UsbTransport::SignalIsoDataCompletion() {
  lastIsoCompletion_ = KeQueryPerformanceCounter(nullptr).QuadPart;
  // Releases a control request that is waiting in SubmitToLowerDriver. The event stays set until
  // the next such request clears it.
  KeSetEvent(&isoCompletionEvent_, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------
// Bulk MIDI

void UsbTransport::SetMidiInputCallback(UsbMidiInputCallback callback, PVOID context) {
  // The context is stored ahead of the callback, because BulkInComplete tests the callback and
  // then passes the context on.
  midiInputContext_ = context;
  midiInput_ = callback;
}

// Makes a transfer with one reference, which the request in flight will own. It does not wait and
// uses nonpaged memory, so AppendMidiEvent may call it under a spin lock. Null means out of
// memory.
UsbBulkTransfer* UsbTransport::NewBulkTransfer(UsbPipe* pipe, BOOLEAN in, ULONG size) {
  auto* t = static_cast<UsbBulkTransfer*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbBulkTransfer), kTagGeneral));
  if (t == nullptr) return nullptr;
  RtlZeroMemory(t, sizeof(*t));
  t->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
  t->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagData));
  t->irp = IoAllocateIrp(binding_.lowerDevice->StackSize, FALSE);
  t->transport = this;
  t->pipe = pipe;
  t->size = size;
  t->in = in;
  t->refs = 1;
  KeInitializeEvent(&t->done, NotificationEvent, FALSE);
  if (t->urb == nullptr || t->buffer == nullptr || t->irp == nullptr) {
    // Works on a half-built transfer, because the record was zeroed and the release skips what is
    // null.
    ReleaseBulkTransfer(t);
    return nullptr;
  }
  return t;
}

void UsbTransport::ReleaseBulkTransfer(UsbBulkTransfer* t) {
  if (InterlockedDecrement(&t->refs) != 0) return;
  if (t->irp != nullptr) IoFreeIrp(t->irp);
  if (t->urb != nullptr) ExFreePoolWithTag(t->urb, kTagUrb);
  if (t->buffer != nullptr) ExFreePoolWithTag(t->buffer, kTagData);
  ExFreePoolWithTag(t, kTagGeneral);
}

// Sends the transfer and answers as IoCallDriver does. Without the remove lock
// (the device is leaving) the transfer is ended here and never sent.
NTSTATUS UsbTransport::SendBulkTransfer(UsbBulkTransfer* t) {
  // The URB is built afresh for each send, since the previous completion wrote its result into it,
  // including the transfer length.
  RtlZeroMemory(t->urb, sizeof(URB));
  UsbBuildInterruptOrBulkTransferRequest(
      t->urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), t->pipe->handle, t->buffer, nullptr,
      t->in ? t->size : t->length,
      t->in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, nullptr);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = t->urb;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  IoSetCompletionRoutine(t->irp, t->in ? &UsbTransport::BulkInComplete : &UsbTransport::BulkOutComplete, t, TRUE,
                         TRUE, TRUE);
  // Taken anew for each submission and given back by the completion routine, with the IRP as the
  // tag in both places.
  if (!AcquireRemoveLock(t->irp)) {
    // The device is leaving: complete the transfer here, as the stack would.
    t->irp->IoStatus.Status = STATUS_DELETE_PENDING;
    t->urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    if (t->in) {
      EndBulkTransfer(t);
    } else {
      t->status = STATUS_DELETE_PENDING;
      // The waiter in SubmitBulkOut has its own reference, so status and event are set before the
      // request's reference is dropped by EndBulkTransfer.
      KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
      EndBulkTransfer(t);
    }
    return STATUS_DELETE_PENDING;
  }
  return SubmitToLowerDriver(t->irp, FALSE);
}

// Ends a request: unlinks it, drops the request's reference and counts it out of its pipe. The
// caller must have counted it into inFlight before sending, and must not touch the transfer
// afterwards without a reference of its own.
void UsbTransport::EndBulkTransfer(UsbBulkTransfer* t) {
  // Read out now, because the release below may free the transfer before the pipe's count is
  // changed.
  UsbPipe* pipe = t->pipe;
  KIRQL irql;
  KeAcquireSpinLock(&bulkLock_, &irql);
  if (t->listed) {
    RemoveEntryList(&t->link);
    t->listed = FALSE;
  }
  KeReleaseSpinLock(&bulkLock_, irql);
  ReleaseBulkTransfer(t);
  if (InterlockedDecrement(&pipe->inFlight) == 0) KeSetEvent(&pipe->idleEvent, IO_NO_INCREMENT, FALSE);
}

// Keeps one or two reads going on an IN pipe. Each read resubmits itself from BulkInComplete until
// the pipe is stopping, a stop status arrives or too many failures follow one another.
NTSTATUS UsbTransport::StartBulkRead(UsbPipe* pipe, ULONG count) {
  if (pipe == nullptr || count == 0 || count > 2 || !USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) ||
      (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) || binding_.lowerDevice == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  pipe->stopping = FALSE;
  pipe->consecutiveFailures = 0;
  for (ULONG k = 0; k < count; ++k) {
    UsbBulkTransfer* t = NewBulkTransfer(pipe, TRUE, pipe->maximumPacketSize);
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Counted before it is sent, because the read may complete before SendBulkTransfer returns.
    // The step from 0 to 1 clears idleEvent so that a stop will wait.
    if (InterlockedIncrement(&pipe->inFlight) == 1) KeClearEvent(&pipe->idleEvent);
    KIRQL irql;
    KeAcquireSpinLock(&bulkLock_, &irql);
    InsertTailList(&pipe->transfers, &t->link);
    t->listed = TRUE;
    KeReleaseSpinLock(&bulkLock_, irql);
    // The result is not needed here: a read that fails or cannot be sent is ended on its own path.
    SendBulkTransfer(t);
  }
  return STATUS_SUCCESS;
}

NTSTATUS UsbTransport::BulkInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<UsbBulkTransfer*>(context);
  UsbTransport* self = t->transport;
  UsbPipe* pipe = t->pipe;
  NTSTATUS status = irp->IoStatus.Status;
  // Released before a possible resubmission, which takes the lock again for the new round.
  self->ReleaseRemoveLock(irp);
  bool resubmit = false;
  if (NT_SUCCESS(status)) {
    ULONG length = t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (length > t->size) length = t->size;
    pipe->consecutiveFailures = 0;
    UsbMidiInputCallback callback = self->midiInput_;
    // Runs in the completion routine, possibly at DISPATCH_LEVEL, so the callback may not wait.
    // The data is valid only during the call, as the next read fills the same buffer.
    if (callback != nullptr && length > 0) callback(self->midiInputContext_, t->buffer, length);
    resubmit = !pipe->stopping;
  } else if (!IsStopStatus(status)) {
    // A pipe that keeps failing is not resubmitted at DISPATCH_LEVEL forever:
    // after a few failures in a row the read ends.
    resubmit = !pipe->stopping && InterlockedIncrement(&pipe->consecutiveFailures) < kUsbBulkInMaxFailures;
  }
  if (resubmit) {
    // Clears the state of the finished round so that the same IRP can be sent again;
    // SendBulkTransfer then sets up its stack location and completion routine once more.
    IoReuseIrp(irp, STATUS_SUCCESS);
    self->SendBulkTransfer(t);
  } else {
    self->EndBulkTransfer(t);
  }
  // The IRP belongs to the transfer and is freed with it, so the I/O manager must leave it alone.
  // After a resubmission it may already be in use again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbTransport::BulkOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<UsbBulkTransfer*>(context);
  t->status = irp->IoStatus.Status;
  t->transport->ReleaseRemoveLock(irp);
  // The status is stored before the event, and EndBulkTransfer comes last because it may free the
  // transfer.
  KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
  t->transport->EndBulkTransfer(t);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a filled OUT transfer and takes over the caller's reference. At PASSIVE_LEVEL it waits up
// to 500 ms for the result; above that it returns at once with what the lower driver answered. The
// caller must already have raised the pipe's inFlight count.
NTSTATUS UsbTransport::SubmitBulkOut(UsbBulkTransfer* t) {
  if (t == nullptr) return STATUS_INVALID_PARAMETER;
  const bool wait = KeGetCurrentIrql() == PASSIVE_LEVEL;
  // A second reference for the waiter; without it the completion routine could free the transfer
  // while its event and status are still needed.
  if (wait) InterlockedIncrement(&t->refs);
  KeClearEvent(&t->done);
  t->status = STATUS_PENDING;
  KIRQL irql;
  KeAcquireSpinLock(&bulkLock_, &irql);
  InsertTailList(&t->pipe->transfers, &t->link);
  t->listed = TRUE;
  KeReleaseSpinLock(&bulkLock_, irql);
  PIRP irp = t->irp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  NTSTATUS status = SendBulkTransfer(t);
  if (!wait) return status;
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout = RelativeMs(kBulkOutTimeoutMs);
    if (KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      // No second wait is needed, unlike in SendIrpSync: nothing of the request lies on this
      // stack, and the request's own reference keeps the IRP and buffers until it completes.
      IoCancelIrp(irp);
      status = STATUS_IO_TIMEOUT;
    } else {
      status = t->status;
    }
  }
  ReleaseBulkTransfer(t);
  return status;
}

namespace {
// Packets a MIDI OUT transfer on the pipe holds.
ULONG MidiTransferPackets(const UsbPipe* pipe) {
  // Rounds the packet size down to whole MIDI packets. With 4-byte packets, 64 and 66 bytes both
  // hold 16. A pipe smaller than one packet still counts as 1. The mask needs kMidiPacketSize to
  // be a power of two.
  ULONG capacity = pipe->maximumPacketSize & ~(kMidiPacketSize - 1);
  return capacity < kMidiPacketSize ? 1 : capacity / kMidiPacketSize;
}
}  // namespace

// Tells how many packets can still be appended before the given number of transfers is filled,
// counting the one being filled now. With 16 packets per transfer, 2 transfers and 5 packets
// pending, the answer is 32 - 5 = 27.
ULONG UsbTransport::MidiOutPacketRoom(ULONG transfers) {
  UsbPipe* pipe = MidiOutPipe();
  if (pipe == nullptr || binding_.lowerDevice == nullptr) return 0xFFFFFFFF;  // nothing is appended
  const ULONGLONG perTransfer = MidiTransferPackets(pipe);
  KIRQL irql;
  KeAcquireSpinLock(&midiOutLock_, &irql);
  const ULONG pending = midiOutPending_ ? midiOutPending_->length / kMidiPacketSize : 0;
  KeReleaseSpinLock(&midiOutLock_, irql);
  // Zero transfers count as one. The product is taken in 64 bits, so a large count cannot
  // overflow; the result below is held between 1 and 0xFFFFFFFF.
  const ULONGLONG room = (transfers ? transfers : 1) * perTransfer;
  return room <= pending ? 1 : room - pending > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(room - pending);
}

// Packs one event into the pending transfer and sends that transfer once it is full. It answers 0
// when the event was stored or there is no OUT pipe, 1 when a full transfer was submitted, and
// kMidiNoMemory when the event was dropped for lack of memory.
LONG UsbTransport::AppendMidiEvent(const MidiEvent& event, ULONG cable) {
  UsbPipe* pipe = MidiOutPipe();
  if (pipe == nullptr || binding_.lowerDevice == nullptr) return 0;
  UCHAR packet[kMidiPacketSize];
  if (MidiLayout() == MidiPacketLayout::ByteCount) {
    packet[0] = event.bytes[0];
    packet[1] = event.bytes[1];
    packet[2] = event.bytes[2];
    // The event's bytes come first, then the cable in the high four bits and the byte count in the
    // low two: three bytes on cable 1 end with 0x13.
    packet[3] = static_cast<UCHAR>((cable & 0xF) << 4 | (MidiEventLength(event.code) & 3));
  } else {
    // The usual USB MIDI form: cable in the high four bits, event code in the low four. Code 9 on
    // cable 1 gives 0x19, followed by the event's bytes.
    packet[0] = static_cast<UCHAR>((cable & 0xF) << 4 | (event.code & 0xF));
    packet[1] = event.bytes[0];
    packet[2] = event.bytes[1];
    packet[3] = event.bytes[2];
  }
  const ULONG capacity = MidiTransferPackets(pipe) * kMidiPacketSize;
  UsbBulkTransfer* full = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&midiOutLock_, &irql);
  // Made under the lock, so two callers cannot both start a transfer and lose one of them.
  if (midiOutPending_ == nullptr) midiOutPending_ = NewBulkTransfer(pipe, FALSE, capacity);
  if (midiOutPending_ == nullptr) {
    KeReleaseSpinLock(&midiOutLock_, irql);
    return kMidiNoMemory;
  }
  RtlCopyMemory(midiOutPending_->buffer + midiOutPending_->length, packet, kMidiPacketSize);
  midiOutPending_->length += kMidiPacketSize;
  // Sent as soon as no further packet would fit, so a pending transfer has room for at least one.
  // Detaching it under the lock makes this caller the one that sends it.
  if (midiOutPending_->length + kMidiPacketSize > midiOutPending_->size) {
    full = midiOutPending_;
    midiOutPending_ = nullptr;
  }
  KeReleaseSpinLock(&midiOutLock_, irql);
  if (full == nullptr) return 0;
  if (InterlockedIncrement(&pipe->inFlight) == 1) KeClearEvent(&pipe->idleEvent);
  // Done after the spin lock is released: under it the code would run at DISPATCH_LEVEL and could
  // not wait. At PASSIVE_LEVEL this call may block for up to 500 ms.
  SubmitBulkOut(full);
  return 1;
}

// Sends a partly filled transfer, so that the last few events do not stay behind until the
// transfer is full. With nothing pending, or an empty transfer, it does nothing.
void UsbTransport::FlushMidiOut() {
  KIRQL irql;
  KeAcquireSpinLock(&midiOutLock_, &irql);
  UsbBulkTransfer* t = midiOutPending_;
  if (t != nullptr && t->length == 0) t = nullptr;
  if (t != nullptr) midiOutPending_ = nullptr;
  KeReleaseSpinLock(&midiOutLock_, irql);
  if (t == nullptr) return;
  if (InterlockedIncrement(&t->pipe->inFlight) == 1) KeClearEvent(&t->pipe->idleEvent);
  SubmitBulkOut(t);
}

// Counts submitted transfers that have not ended; the one still being filled is not among them.
ULONG UsbTransport::MidiOutTransfersInFlight() {
  UsbPipe* pipe = MidiOutPipe();
  LONG n = pipe == nullptr ? 0 : pipe->inFlight;
  return n > 0 ? static_cast<ULONG>(n) : 0;
}

// The OUT pipe decides, or the IN pipe when there is no OUT pipe. Without either the standard
// layout is assumed.
MidiPacketLayout UsbTransport::MidiLayout() {
  UsbPipe* pipe = MidiOutPipe();
  if (pipe == nullptr) pipe = MidiInPipe();
  return pipe != nullptr && pipe->interfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC ? MidiPacketLayout::ByteCount
                                                                                      : MidiPacketLayout::Standard;
}

void UsbTransport::CancelPipeTransfers(UsbPipe* pipe) {
  for (;;) {
    // Cancelled in groups of 16, so that the spin lock is not held during the cancels. With 20
    // transfers the first round takes 16 and the second 4, and the short batch ends the loop.
    UsbBulkTransfer* batch[16];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&bulkLock_, &irql);
    for (PLIST_ENTRY e = pipe->transfers.Flink; e != &pipe->transfers && n < ARRAYSIZE(batch); e = e->Flink) {
      auto* t = CONTAINING_RECORD(e, UsbBulkTransfer, link);
      if (t->cancelled) continue;
      t->cancelled = TRUE;
      // Keeps the transfer alive once the lock is dropped, as it may complete and be ended before
      // its turn in the batch.
      InterlockedIncrement(&t->refs);
      batch[n++] = t;
    }
    KeReleaseSpinLock(&bulkLock_, irql);
    for (ULONG i = 0; i < n; ++i) {
      // Called without bulkLock_, because the completion routine may run inside this call and
      // takes that lock in EndBulkTransfer.
      IoCancelIrp(batch[i]->irp);
      ReleaseBulkTransfer(batch[i]);
    }
    if (n < ARRAYSIZE(batch)) return;
  }
}

// Drops the events not yet sent and ends the transfers on the MIDI pipes. At PASSIVE_LEVEL it also
// waits for each pipe to drain; above that it only asks for the cancels and returns with transfers
// possibly still running.
void UsbTransport::StopBulkPipes() {
  KIRQL irql;
  KeAcquireSpinLock(&midiOutLock_, &irql);
  UsbBulkTransfer* pending = midiOutPending_;
  midiOutPending_ = nullptr;
  KeReleaseSpinLock(&midiOutLock_, irql);
  if (pending != nullptr) ReleaseBulkTransfer(pending);
  const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    UsbPipe* pipe = pipes_[i];
    if (!IsMidiPipe(pipe)) continue;
    // Set ahead of the cancel, so that BulkInComplete does not resubmit a read that finishes
    // successfully meanwhile. StartBulkRead clears it again.
    pipe->stopping = TRUE;
    CancelPipeTransfers(pipe);
    if (!passive) continue;
    LARGE_INTEGER timeout = RelativeMs(kBulkStopTimeoutMs);
    if (KeWaitForSingleObject(&pipe->idleEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      // The pipe did not drain within a second. It is reset, the cancelled marks are cleared so
      // that the second pass picks up the same transfers, and a further second is allowed.
      ResetPipe(pipe);
      KeAcquireSpinLock(&bulkLock_, &irql);
      for (PLIST_ENTRY e = pipe->transfers.Flink; e != &pipe->transfers; e = e->Flink) {
        CONTAINING_RECORD(e, UsbBulkTransfer, link)->cancelled = FALSE;
      }
      KeReleaseSpinLock(&bulkLock_, irql);
      CancelPipeTransfers(pipe);
      timeout = RelativeMs(kBulkStopTimeoutMs);
      KeWaitForSingleObject(&pipe->idleEvent, Executive, KernelMode, FALSE, &timeout);
    }
  }
}

// ---------------------------------------------------------------------------
// The per-device registry value

const WCHAR* UsbTransport::DeviceSettingValueName() {
  // The name is built once and then reused. It consists of the first hardware ID followed by the
  // device's place on the bus, so two identical devices on different ports get different names.
  if (valueNameBuilt_) return valueName_;
  valueName_[0] = 0;
  // The topology query waits: the name is built at PASSIVE_LEVEL only.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return valueName_;
  // Set before the queries, so one attempt is made at PASSIVE_LEVEL: if the topology query fails,
  // the name stays the hardware ID alone from then on.
  valueNameBuilt_ = TRUE;
  if (binding_.physicalDevice == nullptr) return valueName_;
  WCHAR id[256];
  ULONG got = 0;
  NTSTATUS status = IoGetDeviceProperty(binding_.physicalDevice, DevicePropertyHardwareID, sizeof(id), id, &got);
  if (!NT_SUCCESS(status)) return valueName_;
  ULONG units = got / sizeof(WCHAR);
  if (units > ARRAYSIZE(id)) units = ARRAYSIZE(id);
  ULONG length = 0;
  // The first string of the hardware ID list.
  while (length < units && length < kUsbValueNameLength && id[length] != 0) {
    valueName_[length] = id[length];
    ++length;
  }
  USB_TOPOLOGY_ADDRESS address;
  if (NT_SUCCESS(GetTopologyAddress(&address))) {
    // Nine numbers, each after a dot. PCI bus 0, device 20, function 0, root port 1 and hub port 3
    // append ".0.20.0.1.3.0.0.0.0". Text beyond kUsbValueNameLength is cut off, and the terminator
    // is stored after it.
    const ULONG parts[] = {address.PciBusNumber,      address.PciDeviceNumber,   address.PciFunctionNumber,
                           address.RootHubPortNumber, address.HubPortNumber[0], address.HubPortNumber[1],
                           address.HubPortNumber[2],  address.HubPortNumber[3], address.HubPortNumber[4]};
    for (ULONG part : parts) {
      if (length < kUsbValueNameLength) valueName_[length++] = u'.';
      AppendDecimal(valueName_, &length, kUsbValueNameLength, part);
    }
  }
  valueName_[length] = 0;
  return valueName_;
}

NTSTATUS UsbTransport::WriteDeviceSetting(ULONG value) {
  if (binding_.registryPath == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const WCHAR* name = DeviceSettingValueName();
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, binding_.registryPath);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  // Opens the driver's key, or creates it if it is missing. It must run at PASSIVE_LEVEL, as the
  // registry calls require, and that is also the level at which the value name can be built.
  NTSTATUS status = ZwCreateKey(&key, KEY_SET_VALUE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
  if (!NT_SUCCESS(status)) return status;
  status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
  ZwClose(key);
  return status;
}
