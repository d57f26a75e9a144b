// The kernel half of the user-mode side: file objects and the create,
// control and close requests sent to a device stack for a user-mode caller.
#include <ntddk.h>

#include <kr_kernel_sim.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "KsUserInternal.h"

namespace KrKsUser::Internal {
namespace {

// Win32 error codes the statuses map to.
constexpr uint32_t kSuccess = 0, kInvalidFunction = 1, kFileNotFound = 2, kAccessDenied = 5, kInvalidHandle = 6,
                   kNotEnoughMemory = 8, kBadCommand = 22, kGenFailure = 31,
                   kNotSupported = 50, kInvalidParameter = 87, kInsufficientBuffer = 122, kMoreData = 234,
                   kMrMidNotFound = 317, kDeviceNotConnected = 1167, kNotFound = 1168, kNoMatch = 1169,
                   kNoSystemResources = 1450, kInvalidUserBuffer = 1784, kBusy = 170, kNotReady = 21,
                   kInvalidDeviceState = 5023, kOperationAborted = 995;

uint32_t ErrorOf(NTSTATUS status) {
  if (status == STATUS_BUFFER_OVERFLOW) return kMoreData;
  if (NT_SUCCESS(status)) return kSuccess;
  switch (status) {
    case STATUS_UNSUCCESSFUL:
      return kGenFailure;
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return kInvalidFunction;
    case STATUS_INVALID_HANDLE:
    case STATUS_OBJECT_TYPE_MISMATCH:
      return kInvalidHandle;
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_PARAMETER_1:
    case STATUS_INVALID_PARAMETER_2:
    case STATUS_INVALID_PARAMETER_3:
    case STATUS_INVALID_PARAMETER_4:
    case STATUS_INVALID_PARAMETER_5:
      return kInvalidParameter;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return kFileNotFound;
    case STATUS_ACCESS_DENIED:
    case STATUS_DELETE_PENDING:
      return kAccessDenied;
    case STATUS_ACCESS_VIOLATION:
      return 998;  // ERROR_NOACCESS
    case STATUS_BUFFER_TOO_SMALL:
      return kInsufficientBuffer;
    case STATUS_INSUFFICIENT_RESOURCES:
      return kNoSystemResources;
    case STATUS_NO_MEMORY:
      return kNotEnoughMemory;
    case STATUS_NOT_SUPPORTED:
      return kNotSupported;
    case STATUS_NOT_FOUND:
      return kNotFound;
    case STATUS_NO_MATCH:
      return kNoMatch;
    case STATUS_INVALID_BUFFER_SIZE:
    case STATUS_INVALID_USER_BUFFER:
      return kInvalidUserBuffer;
    case STATUS_DEVICE_NOT_CONNECTED:
      return kDeviceNotConnected;
    case STATUS_DEVICE_NOT_READY:
      return kNotReady;
    case STATUS_DEVICE_BUSY:
      return kBusy;
    case STATUS_INVALID_DEVICE_STATE:
      return kBadCommand;
    case STATUS_CANCELLED:
      return kOperationAborted;
    default:
      return kMrMidNotFound;
  }
}

// An open file. One opened relative to it (a pin of a filter) keeps it: its
// close is sent once the last such file has closed, as the platform's file
// objects reference their related file.
struct OpenFile {
  PDEVICE_OBJECT top;
  PFILE_OBJECT file;
  OpenFile* parent = nullptr;
  int children = 0;
  bool closed = false;  // the handle is gone
};

std::mutex& FamilyMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request built by fill and waits for it; the IRP is freed after
// done has looked at it.
template <class Fill, class Done>
NTSTATUS Send(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, Fill fill, Done done) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  fill(irp, next);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, &SignalDone, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  done(irp, status);
  IoFreeIrp(irp);
  return status;
}

std::mutex& HookMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Opens a file on a referenced stack (the reference goes with the file).
uint32_t OpenOn(PDEVICE_OBJECT top, const std::u16string& name, PFILE_OBJECT related, uint32_t access, uint32_t share,
                void** context) {
  PFILE_OBJECT file = KrKernel::CreateFileObject(top, name, related);
  file->ReadAccess = (access & 0x80000000u) != 0;   // GENERIC_READ
  file->WriteAccess = (access & 0x40000000u) != 0;  // GENERIC_WRITE
  NTSTATUS status = Send(
      top, file, IRP_MJ_CREATE,
      [share](PIRP, PIO_STACK_LOCATION s) { s->Parameters.Create.ShareAccess = USHORT(share); },
      [](PIRP, NTSTATUS) {});
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(top);
    KrKernel::DeleteFileObject(file);
    return ErrorOf(status);
  }
  *context = new OpenFile{top, file};
  return kSuccess;
}

// The handle's end: its cleanup, then its close.
void SendClose(OpenFile* open) {
  // The I/O manager's cleanup and close never fail for want of an IRP: one
  // that could not be allocated (an injected failure) is sent again.
  for (auto major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    for (int i = 0; i < 2; ++i) {
      if (Send(open->top, open->file, major, [](PIRP, PIO_STACK_LOCATION) {}, [](PIRP, NTSTATUS) {}) !=
          STATUS_INSUFFICIENT_RESOURCES)
        break;
    }
  }
  ObDereferenceObject(open->top);
  // The last file of a removed device lets its removal go on.
  KrKernel::DeleteFileObject(open->file);
  delete open;
}

}  // namespace

std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool enabledOnly) {
  std::vector<InterfaceInfo> out;
  for (auto& r : KrKernel::DeviceInterfaces(classGuid, enabledOnly)) out.push_back({r.userPath, r.classGuid, r.enabled});
  return out;
}

std::string InterfaceKeyPath(const InterfaceInfo& info) {
  return KrKernel::InterfaceKeyPath(info.classGuid, info.userPath);
}

void HookInterfaces(std::function<void(const InterfaceInfo&)> hook) {
  std::lock_guard lock(HookMutex());
  auto previous = std::make_shared<KrKernel::DeviceInterfaceHook>();
  *previous = KrKernel::SetDeviceInterfaceHook([hook, previous](const KrKernel::DeviceInterfaceRecord& r) {
    hook({r.userPath, r.classGuid, r.enabled});
    if (*previous) (*previous)(r);
  });
}

void InstallUserHandleTable(std::function<void*(void*, bool)> reference, std::function<bool(void*)> dereference) {
  KrKernel::UserHandleTable table;
  table.reference = [reference](HANDLE handle, bool eventsOnly) -> PVOID { return reference(handle, eventsOnly); };
  table.dereference = [dereference](PVOID object) { return dereference(object); };
  KrKernel::SetUserHandleTable(std::move(table));
}

uint32_t Open(const std::string& userPath, uint32_t access, uint32_t share, void** context) {
  *context = nullptr;
  PDEVICE_OBJECT physical = nullptr;
  std::u16string reference;
  for (auto& r : KrKernel::DeviceInterfaces(nullptr, true)) {
    if (r.userPath.size() != userPath.size()) continue;
    bool same = true;
    for (size_t i = 0; i < userPath.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(r.userPath[i])) ==
             std::tolower(static_cast<unsigned char>(userPath[i]));
    if (same) {
      physical = r.physicalDevice;
      reference = r.referenceString;
    }
  }
  if (!physical) return kFileNotFound;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physical);
  std::u16string name = reference.empty() ? std::u16string() : u"\\" + reference;
  return OpenOn(top, name, nullptr, access, share, context);
}

uint32_t OpenRelative(void* parent, const std::u16string& name, uint32_t access, void** context) {
  *context = nullptr;
  auto* open = static_cast<OpenFile*>(parent);
  if (!open) return kInvalidHandle;
  ObReferenceObject(open->top);
  uint32_t error = OpenOn(open->top, name, open->file, access, 0, context);
  if (error == kSuccess) {
    std::lock_guard lock(FamilyMutex());
    static_cast<OpenFile*>(*context)->parent = open;
    ++open->children;
  }
  return error;
}

void Close(void* context) {
  auto* open = static_cast<OpenFile*>(context);
  if (!open) return;
  std::vector<OpenFile*> ready;
  {
    std::lock_guard lock(FamilyMutex());
    open->closed = true;
    // This file, then every parent it was the last child of.
    for (OpenFile* f = open; f && f->closed && f->children == 0; f = f->parent) {
      ready.push_back(f);
      if (f->parent) --f->parent->children;
    }
  }
  for (OpenFile* f : ready) SendClose(f);
}

uint32_t Control(void* context, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned) {
  *returned = 0;
  auto* open = static_cast<OpenFile*>(context);
  if (!open) return kInvalidHandle;
  ULONG method = METHOD_FROM_CTL_CODE(code);
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) return kInvalidFunction;
  std::unique_ptr<uint8_t[]> system;
  if (method == METHOD_BUFFERED) {
    size_t size = std::max<size_t>(inSize, outSize);
    system.reset(new uint8_t[size ? size : 1]());
    if (inSize) std::memcpy(system.get(), in, inSize);
  }
  ULONG_PTR information = 0;
  NTSTATUS status = Send(
      open->top, open->file, IRP_MJ_DEVICE_CONTROL,
      [&](PIRP irp, PIO_STACK_LOCATION s) {
        s->Parameters.DeviceIoControl.OutputBufferLength = outSize;
        s->Parameters.DeviceIoControl.InputBufferLength = inSize;
        s->Parameters.DeviceIoControl.IoControlCode = code;
        if (method == METHOD_BUFFERED) {
          irp->AssociatedIrp.SystemBuffer = system.get();
        } else {
          s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
          irp->UserBuffer = out;
        }
      },
      [&](PIRP irp, NTSTATUS completed) {
        information = irp->IoStatus.Information;
        // A request the driver kept pending carries its reply in a buffer of
        // its own, copied back here as the I/O manager does (never more than
        // the caller's buffer holds), then freed.
        if (method != METHOD_BUFFERED && (irp->Flags & IRP_BUFFERED_IO)) {
          PVOID reply = irp->AssociatedIrp.SystemBuffer;
          if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(completed) && reply && out)
            std::memcpy(out, reply, std::min<size_t>(information, outSize));
          if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && reply) ExFreePool(reply);
          irp->AssociatedIrp.SystemBuffer = nullptr;
          irp->Flags &= ~ULONG(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION);
        }
      });
  if (information > outSize) information = outSize;
  if (method == METHOD_BUFFERED && information && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW))
    std::memcpy(out, system.get(), information);
  *returned = uint32_t(information);
  return ErrorOf(status);
}

}  // namespace KrKsUser::Internal
