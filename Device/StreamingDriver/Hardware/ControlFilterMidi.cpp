#include "ControlFilterMidi.h"

#include <cstring>
#include <new>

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

}  // namespace

ControlMidiClient::ControlMidiClient(MidiInterface* midi) : midi_(midi) {}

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
  midi_->CloseInputClient(inputs_[port]);
  inputs_[port] = nullptr;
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
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(pointer), request.Length, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  __try {
    MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    IoFreeMdl(mdl);
    return STATUS_INVALID_USER_BUFFER;
  }
  auto* address = static_cast<BYTE*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (!address) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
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

void ControlMidiClient::OnDataAvailable(MidiInputClient*) {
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
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  return client->Property(irp, request->Id, set, data, length, context->ReadyModel() != nullptr);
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
