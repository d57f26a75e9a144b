#include "ControlFilterMidi.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

using namespace DriverControl;

ULONG ReadValue(const void* data) {
  ULONG v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

void Reply(PIRP irp, PVOID data, ULONG value) {
  std::memcpy(data, &value, sizeof value);
  if (irp) irp->IoStatus.Information = sizeof value;
}

// What a kept receive carries in its request's driver context.
enum : ULONG { kReceiveMdl = 0, kReceiveAddress = 1, kReceiveLength = 2 };

PMDL& ReceiveMdl(PIRP irp) { return reinterpret_cast<PMDL&>(irp->Tail.Overlay.DriverContext[kReceiveMdl]); }
BYTE*& ReceiveAddress(PIRP irp) { return reinterpret_cast<BYTE*&>(irp->Tail.Overlay.DriverContext[kReceiveAddress]); }
ULONG ReceiveLength(PIRP irp) { return ULONG(ULONG_PTR(irp->Tail.Overlay.DriverContext[kReceiveLength])); }

void UnlockBuffer(PMDL mdl) {
  if (!mdl) return;
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

// Locks the requester's bytes for `operation` and maps them. The handlers
// run in the requester's thread, so the probe checks the requester's memory.
NTSTATUS LockUserBuffer(ULONG_PTR pointer, ULONG length, LOCK_OPERATION operation, PMDL* mdl, BYTE** address) {
  PMDL m = IoAllocateMdl(reinterpret_cast<PVOID>(pointer), length, FALSE, FALSE, nullptr);
  if (!m) return STATUS_INSUFFICIENT_RESOURCES;
  __try {
    MmProbeAndLockPages(m, UserMode, operation);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    IoFreeMdl(m);
    return STATUS_INVALID_USER_BUFFER;
  }
  auto* mapped = static_cast<BYTE*>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
  if (!mapped) {
    UnlockBuffer(m);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *mdl = m;
  *address = mapped;
  return STATUS_SUCCESS;
}

// A cancelled receive leaves its queue as any cancelled request does, and
// its buffer is unlocked.
void CancelReceive(PDEVICE_OBJECT device, PIRP irp) {
  PMDL mdl = std::exchange(ReceiveMdl(irp), nullptr);
  KsCancelRoutine(device, irp);
  UnlockBuffer(mdl);
}

// The most one receive delivers.
constexpr ULONG kMaxReceiveBytes = 4096;

}  // namespace

ControlMidiClient::ControlMidiClient(MidiInterface* midi) : midi_(midi) {
  for (ULONG p = 0; p < kDirectMidiPorts; ++p) {
    InitializeListHead(&receives_[p]);
    KeInitializeSpinLock(&receiveLocks_[p]);
  }
}

namespace {

// Reads what the port holds into the receive's buffer (at most its length).
MidiReceiveReply ReadInto(MidiInputClient* client, BYTE* address, ULONG length) {
  MidiReceiveReply reply{};
  if (!client || !address || !length) return reply;
  LONGLONG time = 0;
  bool complete = false;
  const LONG n = ReadInput(client, &time, address, length, &complete);
  if (n <= 0) return reply;  // nothing read (or a message that does not fit)
  std::memcpy(reply.ReadInfo, &time, sizeof time);
  reply.Delivered = ULONG(n);
  reply.ReadValue = complete ? 1 : 0;
  return reply;
}

}  // namespace

ControlMidiClient::~ControlMidiClient() {
  for (ULONG p = 0; p < kDirectMidiPorts; ++p) CloseInput(p);
  for (ULONG p = 0; p < kDirectMidiPorts; ++p) CloseOutput(p);
  ReleaseEvent();
}

// Both counts are capped at the open's 32 port slots.
ULONG ControlMidiClient::OutputPortCount() {
  if (!midi_) return 0;
  MidiConfiguration config = MidiEmptyConfiguration();
  midi_->GetConfiguration(&config);
  return DirectClientPortCount(config.outputPortValues, config.outputPortCount);
}

ULONG ControlMidiClient::InputPortCount() {
  if (!midi_) return 0;
  MidiConfiguration config = MidiEmptyConfiguration();
  midi_->GetConfiguration(&config);
  return DirectClientPortCount(config.inputPortValues, config.inputPortCount);
}

NTSTATUS ControlMidiClient::OpenOutput(ULONG port) {
  if (!midi_ || port >= kDirectMidiPorts || outputs_[port].client) return STATUS_UNSUCCESSFUL;
  MidiConfiguration config = MidiEmptyConfiguration();
  midi_->GetConfiguration(&config);
  const LONG index = DirectClientPortIndex(config.outputPortValues, config.outputPortCount, port);
  if (index < 0) return STATUS_UNSUCCESSFUL;
  MidiOutputClient* client = midi_->OpenOutputClient(this, ULONG(index));
  if (!client) return STATUS_UNSUCCESSFUL;
  outputs_[port].client = client;
  return STATUS_SUCCESS;
}

NTSTATUS ControlMidiClient::OpenInput(ULONG port) {
  if (!midi_ || port >= kDirectMidiPorts || inputs_[port]) return STATUS_UNSUCCESSFUL;
  MidiConfiguration config = MidiEmptyConfiguration();
  midi_->GetConfiguration(&config);
  const LONG index = DirectClientPortIndex(config.inputPortValues, config.inputPortCount, port);
  if (index < 0) return STATUS_UNSUCCESSFUL;
  MidiInputClient* client = midi_->OpenInputClient(this, ULONG(index));
  if (!client) return STATUS_UNSUCCESSFUL;
  if (midi_->SetInputClientActive(client, true) < 0) {
    midi_->CloseInputClient(client);
    return STATUS_UNSUCCESSFUL;
  }
  inputs_[port] = client;
  return STATUS_SUCCESS;
}

void ControlMidiClient::CloseOutput(ULONG port) {
  if (port >= kDirectMidiPorts) return;
  OutputPort& p = outputs_[port];
  if (p.client) midi_->CloseOutputClient(p.client);
  p.client = nullptr;
  // Whatever the interface did not hand back is handed back here.
  for (SendSlot& slot : p.slots) Complete(slot, false);
}

void ControlMidiClient::CloseInput(ULONG port) {
  if (port >= kDirectMidiPorts || !inputs_[port]) return;
  // A kept receive ends with no data before the port goes.
  CompleteReceive(port, false);
  midi_->CloseInputClient(inputs_[port]);
  inputs_[port] = nullptr;
}

bool ControlMidiClient::HasPendedReceive(ULONG port) {
  // A look at the queue under its lock: acquiring a request to look at it
  // would take its cancel routine away.
  KIRQL irql;
  KeAcquireSpinLock(&receiveLocks_[port], &irql);
  const bool pended = !IsListEmpty(&receives_[port]);
  KeReleaseSpinLock(&receiveLocks_[port], irql);
  return pended;
}

void ControlMidiClient::CompleteReceive(ULONG port, bool read) {
  if (port >= kDirectMidiPorts) return;
  // Whoever takes the request off the queue completes it: the arrival of
  // data, the port's close and the request's own re-check may meet.
  PIRP irp = KsRemoveIrpFromCancelableQueue(&receives_[port], &receiveLocks_[port], KsListEntryHead,
                                            KsAcquireAndRemove);
  if (!irp) return;
  const MidiReceiveReply reply =
      read ? ReadInto(inputs_[port], ReceiveAddress(irp), ReceiveLength(irp)) : MidiReceiveReply{};
  if (irp->AssociatedIrp.SystemBuffer) std::memcpy(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
  UnlockBuffer(std::exchange(ReceiveMdl(irp), nullptr));
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = irp->AssociatedIrp.SystemBuffer ? sizeof reply : 0;
  KsCompletePendingRequest(irp);
}

NTSTATUS ControlMidiClient::Receive(PIRP irp, const void* request, ULONG requestLength, PVOID data, ULONG dataLength,
                                    bool ready) {
  if (!irp || !request || !data) return STATUS_INVALID_PARAMETER;
  if (!ready) return STATUS_UNSUCCESSFUL;
  if (requestLength < sizeof(MidiReceiveRequest) || dataLength < sizeof(MidiReceiveReply)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  MidiReceiveRequest r;
  std::memcpy(&r, request, sizeof r);
  ULONG_PTR pointer = ULONG_PTR(r.Buffer);
  if (IoIs32bitProcess(irp)) {
    pointer = ReadValue(static_cast<const BYTE*>(request) + offsetof(MidiReceiveRequest, Buffer));
  }
  if (r.Port >= kDirectMidiPorts || !inputs_[r.Port] || HasPendedReceive(r.Port) || !pointer || !r.Length) {
    return STATUS_UNSUCCESSFUL;
  }
  MidiReceiveReply reply{};
  std::memcpy(data, &reply, sizeof reply);
  irp->IoStatus.Information = 0;
  const ULONG length = r.Length < kMaxReceiveBytes ? r.Length : kMaxReceiveBytes;
  PMDL mdl = nullptr;
  BYTE* address = nullptr;
  const NTSTATUS locked = LockUserBuffer(pointer, length, IoWriteAccess, &mdl, &address);
  if (!NT_SUCCESS(locked)) return locked;
  MidiInputClient* client = inputs_[r.Port];
  if (RingHasData(&client->ring)) {
    reply = ReadInto(client, address, length);
    UnlockBuffer(mdl);
    std::memcpy(data, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
  }
  ReceiveMdl(irp) = mdl;
  ReceiveAddress(irp) = address;
  irp->Tail.Overlay.DriverContext[kReceiveLength] = reinterpret_cast<PVOID>(ULONG_PTR(length));
  IoMarkIrpPending(irp);
  KsAddIrpToCancelableQueue(&receives_[r.Port], &receiveLocks_[r.Port], irp, KsListEntryTail, &CancelReceive);
  // Data that came in meanwhile found no request to complete.
  if (RingHasData(&client->ring)) CompleteReceive(r.Port, true);
  return STATUS_PENDING;
}

ULONG ControlMidiClient::LockedSends(ULONG port) const {
  ULONG n = 0;
  if (port < kDirectMidiPorts) {
    for (const SendSlot& slot : outputs_[port].slots) n += __atomic_load_n(&slot.mdl, __ATOMIC_ACQUIRE) != nullptr;
  }
  return n;
}

void ControlMidiClient::Complete(SendSlot& slot, bool notify) {
  // The interface's hand-back and the request's own completion may meet:
  // only the one that takes the descriptor completes.
  PMDL mdl = __atomic_exchange_n(&slot.mdl, nullptr, __ATOMIC_ACQ_REL);
  if (!mdl) return;
  if (slot.length) slot.address[0] = BYTE(~slot.address[0]);
  if (notify && event_) KeSetEvent(event_, 8, FALSE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

NTSTATUS ControlMidiClient::Send(PIRP irp, const void* data, ULONG dataLength) {
  if (dataLength < sizeof(MidiSendRequest)) return STATUS_BUFFER_TOO_SMALL;
  MidiSendRequest request;
  std::memcpy(&request, data, sizeof request);
  ULONG_PTR pointer = ULONG_PTR(request.Data);
  if (IoIs32bitProcess(irp)) pointer = ReadValue(static_cast<const BYTE*>(data) + offsetof(MidiSendRequest, Data));
  if (request.Port >= kDirectMidiPorts || !outputs_[request.Port].client) return STATUS_UNSUCCESSFUL;
  OutputPort& port = outputs_[request.Port];
  SendSlot* slot = nullptr;
  for (ULONG s = kMidiSendSlots; s-- > 0;) {
    if (!__atomic_load_n(&port.slots[s].mdl, __ATOMIC_ACQUIRE)) {
      slot = &port.slots[s];
      break;
    }
  }
  if (!slot) return STATUS_UNSUCCESSFUL;
  // No descriptor for a buffer that is not there.
  if (!pointer || !request.Length) return STATUS_UNSUCCESSFUL;

  const LONGLONG time = MidiNow100ns();
  PMDL mdl = nullptr;
  BYTE* address = nullptr;
  const NTSTATUS locked = LockUserBuffer(pointer, request.Length, IoModifyAccess, &mdl, &address);
  if (!NT_SUCCESS(locked)) return locked;
  slot->address = address;
  slot->length = request.Length;
  __atomic_store_n(&slot->mdl, mdl, __ATOMIC_RELEASE);  // the hand-back may come before the send returns

  const LONG r = midi_->SendOutput(port.client, time, address, request.Length);
  if (r < 0) {
    // Refused: the buffer is free again at once, and the client learns the
    // send failed.
    Complete(*slot, false);
    return STATUS_UNSUCCESSFUL;
  }
  // 0: every byte was copied and the buffer is never handed back.
  if (r == 0) Complete(*slot, true);
  return STATUS_SUCCESS;
}

NTSTATUS ControlMidiClient::RegisterEvent(PIRP irp, const void* data, ULONG dataLength) {
  if (event_) return STATUS_SUCCESS;  // the first one stays
  if (dataLength < (IoIs32bitProcess(irp) ? sizeof(ULONG) : sizeof(ULONG64))) return STATUS_BUFFER_TOO_SMALL;
  const HANDLE handle = ControlFilterContext::ReadHandle(irp, data);
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  eventHandle_ = handle;
  event_ = static_cast<PRKEVENT>(object);
  return STATUS_SUCCESS;
}

void ControlMidiClient::ReleaseEvent() {
  if (event_) ObDereferenceObject(event_);
  event_ = nullptr;
  eventHandle_ = nullptr;
}

NTSTATUS ControlMidiClient::Property(PIRP irp, ULONG id, bool set, PVOID data, ULONG dataLength, bool ready) {
  if (!data || dataLength < kValueSize) return STATUS_INVALID_PARAMETER;
  switch (id) {
    case KSPROPERTY_MIDICLIENT_RELEASE_NOTIFY_EVENT:
      if (!set) break;
      ReleaseEvent();
      return STATUS_SUCCESS;
    case KSPROPERTY_MIDICLIENT_CLOSE_OUTPUT:
      if (!set) break;
      CloseOutput(ReadValue(data));
      return STATUS_SUCCESS;
    case KSPROPERTY_MIDICLIENT_CLOSE_INPUT:
      if (!set) break;
      CloseInput(ReadValue(data));
      return STATUS_SUCCESS;
    case KSPROPERTY_MIDICLIENT_CLOSE_ALL:
      if (!set) break;
      for (ULONG p = 0; p < kDirectMidiPorts; ++p) CloseInput(p);
      for (ULONG p = 0; p < kDirectMidiPorts; ++p) CloseOutput(p);
      return STATUS_SUCCESS;
    default:
      if (!ready) return STATUS_UNSUCCESSFUL;
      break;
  }
  switch (id) {
    case KSPROPERTY_MIDICLIENT_OUTPUT_PORT_COUNT:
      if (set) break;
      Reply(irp, data, OutputPortCount());
      return STATUS_SUCCESS;
    case KSPROPERTY_MIDICLIENT_INPUT_PORT_COUNT:
      if (set) break;
      Reply(irp, data, InputPortCount());
      return STATUS_SUCCESS;
    case KSPROPERTY_MIDICLIENT_NOTIFY_EVENT:
      if (!set) break;
      return RegisterEvent(irp, data, dataLength);
    case KSPROPERTY_MIDICLIENT_OPEN_OUTPUT: {
      if (!set) break;
      const ULONG port = ReadValue(data);
      return port < OutputPortCount() ? OpenOutput(port) : STATUS_UNSUCCESSFUL;
    }
    case KSPROPERTY_MIDICLIENT_OPEN_INPUT: {
      if (!set) break;
      const ULONG port = ReadValue(data);
      return port < InputPortCount() ? OpenInput(port) : STATUS_UNSUCCESSFUL;
    }
    case KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS:
    case KSPROPERTY_MIDICLIENT_OPEN_INPUTS: {
      if (set) break;
      ULONG mask = 0;
      for (ULONG p = 0; p < kDirectMidiPorts; ++p) {
        const bool open = id == KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS ? outputs_[p].client != nullptr : inputs_[p] != nullptr;
        if (open) mask |= 1u << p;
      }
      Reply(irp, data, mask);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_MIDICLIENT_INPUT_READY: {
      if (set) break;
      ULONG mask = 0;
      for (ULONG p = 0; p < kDirectMidiPorts; ++p) {
        if (inputs_[p] && RingHasData(&inputs_[p]->ring)) mask |= 1u << p;
      }
      Reply(irp, data, mask);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_MIDICLIENT_SEND:
      if (!set) break;
      return Send(irp, data, dataLength);
    default:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

void ControlMidiClient::OnBufferDone(MidiOutputClient* client, const void* buffer) {
  for (OutputPort& port : outputs_) {
    if (port.client != client) continue;
    for (SendSlot& slot : port.slots) {
      if (__atomic_load_n(&slot.mdl, __ATOMIC_ACQUIRE) && slot.address == buffer) {
        Complete(slot, true);
        return;
      }
    }
  }
}

void ControlMidiClient::OnConfigurationChanged(MidiOutputClient* client, ULONG identifier) {
  client->identifier = identifier;
}

// Received bytes stay in the port's ring until the client reads them.
LONG ControlMidiClient::OnMessage(MidiInputClient*, LONGLONG, const UCHAR*, ULONG, bool) { return 1; }

void ControlMidiClient::OnDataAvailable(MidiInputClient* client) {
  for (ULONG p = 0; p < kDirectMidiPorts; ++p) {
    if (inputs_[p] == client) CompleteReceive(p, true);
  }
  if (event_) KeSetEvent(event_, 8, FALSE);
}

void ControlMidiClient::OnConfigurationChanged(MidiInputClient* client, ULONG identifier) {
  client->identifier = identifier;
}

// ---------------------------------------------------------------------------
// The property set

namespace {

NTSTATUS Handle(PIRP irp, PKSIDENTIFIER request, PVOID data, bool set) {
  ControlFilterContext* context = ControlFilterContext::FromIrp(irp);
  if (!context) return STATUS_INVALID_PARAMETER_1;
  auto* client = static_cast<ControlMidiClient*>(__atomic_load_n(&context->midiClient, __ATOMIC_ACQUIRE));
  if (!client) {
    MidiInterface* midi = context->device ? context->device->midi : nullptr;
    auto* made = new (std::nothrow) ControlMidiClient(midi);
    if (!made) return STATUS_INSUFFICIENT_RESOURCES;
    ControlFilterPart* expected = nullptr;
    if (__atomic_compare_exchange_n(&context->midiClient, &expected, static_cast<ControlFilterPart*>(made), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      client = made;
    } else {
      delete made;
      client = static_cast<ControlMidiClient*>(expected);
    }
  }
  const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  const bool ready = context->ReadyModel() != nullptr;
  if (request->Id == KSPROPERTY_MIDICLIENT_RECEIVE && !set) {
    return client->Receive(irp, request, parameters.InputBufferLength, data, parameters.OutputBufferLength, ready);
  }
  return client->Property(irp, request->Id, set, data, parameters.OutputBufferLength, ready);
}

NTSTATUS Get(PIRP irp, PKSIDENTIFIER request, PVOID data) { return Handle(irp, request, data, false); }
NTSTATUS Set(PIRP irp, PKSIDENTIFIER request, PVOID data) { return Handle(irp, request, data, true); }

constexpr KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData) {
  return ControlPropertyItem(id, get ? &Get : nullptr, set ? &Set : nullptr, minProperty, minData);
}

}  // namespace

const KSPROPERTY_ITEM kMidiClientProperties[14] = {
    Item(KSPROPERTY_MIDICLIENT_OUTPUT_PORT_COUNT, true, false, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_INPUT_PORT_COUNT, true, false, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_NOTIFY_EVENT, false, true, 24, 8),
    Item(KSPROPERTY_MIDICLIENT_RELEASE_NOTIFY_EVENT, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_OPEN_INPUT, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_CLOSE_OUTPUT, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_CLOSE_INPUT, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_CLOSE_ALL, false, true, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS, true, false, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_OPEN_INPUTS, true, false, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_INPUT_READY, true, false, 24, 4),
    Item(KSPROPERTY_MIDICLIENT_RECEIVE, true, false, sizeof(MidiReceiveRequest), sizeof(MidiReceiveReply)),
    Item(KSPROPERTY_MIDICLIENT_SEND, false, true, 24, sizeof(MidiSendRequest)),
};
