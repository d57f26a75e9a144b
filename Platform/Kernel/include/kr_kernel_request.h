// A request sent down a device stack from kernel mode, as the system sends
// one for a file object (create, close, device control, streaming), and how
// it completed. For tests and simulation programs.
#pragma once

#include <string>

#include "kr_kernel_sim.h"

namespace KrKernel {

struct KernelRequest {
  PIRP irp = nullptr;
  KEVENT done;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  KernelRequest() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KernelRequest(const KernelRequest&) = delete;
  KernelRequest& operator=(const KernelRequest&) = delete;
  // A request still pending keeps its IRP (the driver holds it).
  ~KernelRequest() {
    if (irp && Done()) IoFreeIrp(irp);
  }
  bool Done() { return KeReadStateEvent(&done) != 0; }

  // Builds the next stack location for `file` with `major`, lets fill(irp,
  // stack) set the rest and sends the request to `top`.
  template <class Fill>
  void Send(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, Fill fill) {
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
      // As the I/O manager answers a request it cannot build.
      status = STATUS_INSUFFICIENT_RESOURCES;
      KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
      return;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    fill(irp, s);
    IoSetCompletionRoutine(irp, &Completed, this, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
  }
  // A device control (or create and close, which take no parameters).
  void Send(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, ULONG code, void* in, ULONG inSize, void* out,
            ULONG outSize) {
    Send(top, file, major, [&](PIRP request, PIO_STACK_LOCATION s) {
      s->Parameters.DeviceIoControl.IoControlCode = code;
      s->Parameters.DeviceIoControl.Type3InputBuffer = in;
      s->Parameters.DeviceIoControl.InputBufferLength = inSize;
      s->Parameters.DeviceIoControl.OutputBufferLength = outSize;
      request->UserBuffer = out;
    });
  }

 private:
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP done, PVOID context) {
    auto* self = static_cast<KernelRequest*>(context);
    self->status = done->IoStatus.Status;
    self->information = done->IoStatus.Information;
    KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

// Sends a device control (or create or close) and calls wait() until it has
// completed or wait() answers false. Returns its status, STATUS_IO_TIMEOUT
// when it did not complete.
template <class Wait>
NTSTATUS SendAndWait(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, ULONG code, void* in, ULONG inSize,
                     void* out, ULONG outSize, ULONG_PTR* information, Wait wait) {
  KernelRequest r;
  r.Send(top, file, major, code, in, inSize, out, outSize);
  while (!r.Done() && wait()) {
  }
  if (!r.Done()) return STATUS_IO_TIMEOUT;
  if (information) *information = r.information;
  return r.status;
}

// Opens `name` (relative to `related` when given) on the stack of `top`:
// the file object, or null (deleted again) when the create failed.
template <class Wait>
PFILE_OBJECT OpenFileObject(PDEVICE_OBJECT top, const std::u16string& name, PFILE_OBJECT related, NTSTATUS* result,
                            Wait wait) {
  PFILE_OBJECT file = CreateFileObject(top, name, related);
  NTSTATUS status = SendAndWait(top, file, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr, wait);
  if (result) *result = status;
  if (NT_SUCCESS(status)) return file;
  DeleteFileObject(file);
  return nullptr;
}

// Closes a file object opened by OpenFileObject (its cleanup, then its
// close, as when its last handle goes) and deletes it.
template <class Wait>
void CloseFileObject(PDEVICE_OBJECT top, PFILE_OBJECT file, Wait wait) {
  // The I/O manager's cleanup and close never fail for want of an IRP: one
  // that could not be built (an injected failure) is sent again.
  for (auto major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    for (int i = 0; i < 2; ++i) {
      if (SendAndWait(top, file, major, 0, nullptr, 0, nullptr, 0, nullptr, wait) != STATUS_INSUFFICIENT_RESOURCES)
        break;
    }
  }
  DeleteFileObject(file);
}

}  // namespace KrKernel
