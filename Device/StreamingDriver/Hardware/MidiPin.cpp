// The MIDI In and MIDI Out pins: creation, states, the processing of
// music-format and DirectMusic-format frames and the delivery of received
// MIDI into the application's frames.
#include "MidiPin.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "MidiFilter.h"

namespace {

constexpr ULONG kMusicHeader = sizeof(KSMUSICFORMAT);
constexpr ULONG kDirectMusicHeader = sizeof(DMUS_EVENTHEADER);
constexpr ULONG kMusicAlignment = 4;
constexpr ULONG kDirectMusicAlignment = 8;
// OnMessage answers this when it left the message with the caller; 0 means the message went into a
// frame.
constexpr LONG kNotTaken = 1;
// The SendOutput result that says the bytes are still referenced, so Process must keep the clone
// that holds their frame.
constexpr LONG kBufferKept = 1;
constexpr LONG kBadArgument = LONG(0x80070057);
constexpr LONG kNoRoom = LONG(0x80004005);

// The value is 64-bit so that a ULONG header plus a ULONG length cannot wrap. With alignment 8, 23
// becomes (23 + 7) / 8 * 8 = 24, and 24 stays 24.
ULONGLONG RoundUp(ULONGLONG value, ULONG alignment) { return (value + alignment - 1) / alignment * alignment; }

// An event's time: its frame's time and the application's delta, held at
// the ends of the range when the sum leaves it (a delta the application
// chose may be anything).
LONGLONG AddTime(LONGLONG base, LONGLONG delta) {
  LONGLONG sum = 0;
  if (!__builtin_add_overflow(base, delta, &sum)) return sum;
  // A sum can leave the range only when both terms have the same sign, so the sign of the delta
  // alone tells which end was passed.
  return delta > 0 ? std::numeric_limits<LONGLONG>::max() : std::numeric_limits<LONGLONG>::min();
}

DeviceObject* DeviceOfPin(PKSPIN pin) {
  PKSDEVICE ks = KsGetDevice(pin);
  return ks ? DeviceObject::FromDevice(ks) : nullptr;
}

// Relies on the order of the PnP states: kPnpStopPending and every value after it count as gone,
// as does a missing device.
bool DeviceGone(DeviceObject* device) { return !device || device->state >= kPnpStopPending; }

// Asks the device core to start MIDI when some client is active.
void ReevaluateMidiRun(DeviceObject* device) {
  // This only ever starts the transport. When the last client has gone inactive the call does
  // nothing, and MidiOutputPump asks for the stop on its next run.
  if (device && device->model && device->midi && device->midi->HasActiveClients())
    device->model->GetUsbCore()->MidiEngine().KickTransport();
}

template <class Pin>
void FreePinContext(PVOID context) {
  // The bag hands back the pointer CreatePin gave it, so the cast must name the same Pin type. The
  // object came from placement new, hence the explicit destructor before its pool memory is freed
  // under the same tag.
  auto* pin = static_cast<Pin*>(context);
  pin->~Pin();
  ExFreePoolWithTag(pin, kTagMidiPin);
}

// Common part of both creates; the context is constructed, bagged, counted
// and listed, with its port taken from the factory record.
template <class Pin>
NTSTATUS CreatePin(PKSPIN pin, ULONG list, Pin** out) {
  *out = nullptr;
  DeviceObject* device = DeviceOfPin(pin);
  if (!device || !device->deviceReady || device->state != kPnpStarted) return STATUS_INSUFFICIENT_RESOURCES;
  PKSFILTER filter = KsPinGetParentFilter(pin);
  auto* filterContext = static_cast<MidiFilterContext*>(filter->Context);
  MidiFactoryRecord* record = MidiFactoryOf(filter);
  // A filter context that is the factory record itself is not a MidiFilterContext, so the cast
  // above must not be used and the create is refused.
  if (!filterContext || !record || static_cast<PVOID>(filterContext) == static_cast<PVOID>(record))
    return STATUS_INSUFFICIENT_RESOURCES;
  // Nonpaged memory, because the context holds a spin lock and is used while that lock is held.
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Pin), kTagMidiPin);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  auto* context = new (memory) Pin();
  context->pin = pin;
  context->device = device;
  // Without a connection format the pin counts as plain MIDI. Any subtype other than DirectMusic
  // also selects the music format.
  const GUID& sub = pin->ConnectionFormat ? pin->ConnectionFormat->SubFormat : KSDATAFORMAT_SUBTYPE_MIDI;
  context->streamFormat = sub == KSDATAFORMAT_SUBTYPE_DIRECTMUSIC ? kMidiStreamDirectMusic : kMidiStreamMusic;
  KeInitializeSpinLock(&context->cloneLock);
  // From here the bag owns the context. A failure of this call frees it by hand, while the later
  // failure returns leave it to the bag; freeing it there would free it twice.
  NTSTATUS status = KsAddItemToObjectBag(pin->Bag, context, &FreePinContext<Pin>);
  if (!NT_SUCCESS(status)) {
    FreePinContext<Pin>(context);
    return status;
  }
  // Stored as a Pin pointer but read back by PinContext as a MidiPinContext pointer, so
  // MidiPinContext must stay the first base of both pin classes.
  pin->Context = context;
  status = MidiFilterAddPin(filterContext, list, context);
  if (!NT_SUCCESS(status)) return status;
  // The directions cross here: a MIDI Out pin sends data out to the application and so reads the
  // device's input port, while a MIDI In pin writes to the output port.
  context->port = list == kMidiOutPinList ? record->inputPort : record->outputPort;
  *out = context;
  return STATUS_SUCCESS;
}

// Takes the context off the filter's list but does not free it; the object bag does that. Once it
// is unlisted, a delivery work item still in the queue finds no registered pin and leaves it
// alone.
void ClosePin(PKSPIN pin, ULONG list) {
  auto* context = static_cast<MidiPinContext*>(pin->Context);
  auto* filter = static_cast<MidiFilterContext*>(KsPinGetParentFilter(pin)->Context);
  if (context && filter) MidiFilterRemovePin(filter, list, context);
}

template <class Pin>
Pin* PinContext(PKSPIN pin) {
  return pin ? static_cast<Pin*>(static_cast<MidiPinContext*>(pin->Context)) : nullptr;
}

template <class Pin>
NTSTATUS ProcessPin(PKSPIN pin) {
  Pin* context = PinContext<Pin>(pin);
  // A pin without a context fails processing, whereas SetPinState lets its state changes succeed,
  // so such a pin can still be brought down to stop.
  return context ? context->Process() : STATUS_DEVICE_NOT_CONNECTED;
}

template <class Pin>
NTSTATUS SetPinState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Pin* context = PinContext<Pin>(pin);
  return context ? context->SetState(to, from) : STATUS_SUCCESS;
}

// What one queued delivery carries. The device is kept by the remove lock taken in
// ScheduleDelivery, but nothing keeps the pin, so its pointer may be used only after the
// registration check in DeliveryWork.
struct DeliveryItem {
  PIO_WORKITEM item;
  DeviceObject* device;
  MidiOutPin* pin;
  ULONG reserved[4];
};

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

const KSPIN_DISPATCH kMidiOutPinDispatch = {&MidiOutPinCreate, &MidiOutPinClose, &MidiOutPinProcess, nullptr,
                                            &MidiPinSetDataFormat, &MidiOutPinSetDeviceState, nullptr, nullptr,
                                            nullptr, nullptr};
// The entries are positional: create, close, process, reset, set data format, set device state,
// connect, disconnect, clock, allocator. A null entry means that the pin does not handle that
// call.
const KSPIN_DISPATCH kMidiInPinDispatch = {&MidiInPinCreate, &MidiInPinClose, &MidiInPinProcess, nullptr,
                                           &MidiPinSetDataFormat, &MidiInPinSetDeviceState, nullptr, nullptr,
                                           nullptr, nullptr};

NTSTATUS MidiOutPinCreate(PKSPIN pin, PIRP) {
  MidiOutPin* context = nullptr;
  NTSTATUS status = CreatePin(pin, kMidiOutPinList, &context);
  if (!NT_SUCCESS(status)) return status;
  // Despite its name, the field holds what GetOsVersion returns; it is used just below to choose
  // the read size.
  context->firmwareVersion = context->device->GetOsVersion();
  if (context->streamFormat == kMidiStreamDirectMusic) {
    // 44 event bytes and the 20-byte DMUS_EVENTHEADER fill a 64-byte frame exactly. Each pass
    // delivers a single event in this format.
    context->readSize = 44;
    context->eventsPerPass = 1;
  } else {
    context->eventsPerPass = 8;
    // 256 is also the size of the buffer in Deliver, which caps every read; a larger value here
    // would have no effect unless that buffer grows too.
    context->readSize = context->firmwareVersion < kMidiModernFirmware ? 4 : 256;
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiOutPinClose(PKSPIN pin, PIRP) {
  ClosePin(pin, kMidiOutPinList);
  return STATUS_SUCCESS;
}

NTSTATUS MidiOutPinProcess(PKSPIN pin) { return ProcessPin<MidiOutPin>(pin); }

NTSTATUS MidiOutPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  return SetPinState<MidiOutPin>(pin, to, from);
}

NTSTATUS MidiInPinCreate(PKSPIN pin, PIRP) {
  MidiInPin* context = nullptr;
  return CreatePin(pin, kMidiInPinList, &context);
}

NTSTATUS MidiInPinClose(PKSPIN pin, PIRP) {
  ClosePin(pin, kMidiInPinList);
  return STATUS_SUCCESS;
}

NTSTATUS MidiInPinProcess(PKSPIN pin) { return ProcessPin<MidiInPin>(pin); }

NTSTATUS MidiInPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  return SetPinState<MidiInPin>(pin, to, from);
}

// Judges the format the pin is connected with and ignores the arguments. Nothing is switched here:
// streamFormat is fixed in CreatePin.
NTSTATUS MidiPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PVOID, const KSDATARANGE*, const void*) {
  const PKSDATAFORMAT format = pin ? pin->ConnectionFormat : nullptr;
  if (!format) return STATUS_NO_MATCH;
  if (format->SubFormat != KSDATAFORMAT_SUBTYPE_MIDI && format->SubFormat != KSDATAFORMAT_SUBTYPE_DIRECTMUSIC)
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

NTSTATUS MidiPinIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE, ULONG bufferSize, PVOID data,
                          PULONG dataSize) {
  // A caller range must be a music range with no specifier.
  if (!callerRange || callerRange->FormatSize < sizeof(KSDATARANGE) ||
      callerRange->Specifier != KSDATAFORMAT_SPECIFIER_NONE || callerRange->MajorFormat != KSDATAFORMAT_TYPE_MUSIC)
    return STATUS_INVALID_PARAMETER;
  // A zero-sized buffer is the question of how much room is needed. The size goes back with the
  // overflow status, and no data is written.
  if (bufferSize == 0) {
    *dataSize = sizeof(KSDATAFORMAT);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (bufferSize < sizeof(KSDATAFORMAT) || !data) return STATUS_BUFFER_TOO_SMALL;
  // A KSDATARANGE has the layout of a KSDATAFORMAT, so the caller's own range, checked above to be
  // at least that long, serves as the resulting format.
  std::memcpy(data, callerRange, sizeof(KSDATAFORMAT));
  *dataSize = sizeof(KSDATAFORMAT);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// MIDI Out pin

bool MidiOutPin::IsActive() { return client && device && device->midi && device->midi->IsClientActive(client); }

// The client lives from acquire to stop, is active only while running, and frames are given back
// on each step down. Transitions not named here succeed without doing anything.
NTSTATUS MidiOutPin::SetState(KSSTATE to, KSSTATE from) {
  MidiInterface* midi = device ? device->midi : nullptr;
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    if (!midi) return STATUS_DEVICE_NOT_CONNECTED;
    // The clock is optional. Without one, FillFrame takes its time stamps from the event or leaves
    // them zero.
    if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock))) clock = nullptr;
    MidiInputClient* opened = midi->OpenInputClient(this, port);
    if (!opened) {
      // The stop branch releases the clock only when there is a client to close, so a failed open
      // must drop its reference here.
      if (clock) clock->Release();
      clock = nullptr;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    KLOCK_QUEUE_HANDLE handle;
    // Deliver and OnMessage read the client under this lock, so it is published under it as well.
    KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
    client = opened;
    KeReleaseInStackQueuedSpinLock(&handle);
  } else if (to == KSSTATE_RUN) {
    // Set before the client becomes active, because FillFrame measures music-format times from it.
    runStart = MidiNow100ns();
    if (midi && client) midi->SetInputClientActive(client, true);
    ReevaluateMidiRun(device);
  } else if (to == KSSTATE_PAUSE && from == KSSTATE_RUN) {
    // The client goes inactive first, and only then are the waiting frames returned.
    if (midi && client) midi->SetInputClientActive(client, false);
    ReevaluateMidiRun(device);
    Flush();
  } else if (to == KSSTATE_ACQUIRE && from == KSSTATE_PAUSE) {
    Flush();
  } else if (to == KSSTATE_STOP) {
    Flush();
    MidiInputClient* closing = nullptr;
    KLOCK_QUEUE_HANDLE handle;
    // The client is detached under the lock and closed after it. FillFrame runs under the same
    // lock and only for a client that is still set, so after this swap no delivery can use the
    // clock or the client being released below.
    KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
    closing = client;
    client = nullptr;
    KeReleaseInStackQueuedSpinLock(&handle);
    if (closing) {
      if (clock) clock->Release();
      clock = nullptr;
      if (midi) midi->CloseInputClient(closing);
    }
  }
  return STATUS_SUCCESS;
}

void MidiOutPin::Flush() {
  const bool gone = DeviceGone(device);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
  // Deleting a clone drops its hold on the frame, so the frame can complete. The next call then
  // finds a new first clone, until none is left.
  while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin)) {
    // The frame was never filled, so it must report no bytes to the application.
    if (clone->StreamHeader) clone->StreamHeader->DataUsed = 0;
    if (gone) KsStreamPointerSetStatusCode(clone, STATUS_DEVICE_NOT_CONNECTED);
    KsStreamPointerDelete(clone);
  }
  KeReleaseInStackQueuedSpinLock(&handle);
}

// Fills nothing itself at first: it parks each new frame as an unlocked clone and moves the
// leading edge on. Deliver and OnMessage later fill the oldest parked clone and delete it, which
// completes its frame.
NTSTATUS MidiOutPin::Process() {
  if (DeviceGone(device)) return STATUS_DEVICE_NOT_CONNECTED;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  // At most kMidiOutFramesPerCall (128) frames are parked in one call.
  for (ULONG taken = 0; leading && taken < kMidiOutFramesPerCall; ++taken) {
    if (leading->StreamHeader) leading->StreamHeader->DataUsed = 0;
    PKSSTREAM_POINTER clone = nullptr;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
    // The callback is the cancel routine: when the frame's request is cancelled, the clone is
    // deleted so that it no longer holds the frame.
    NTSTATUS status = KsStreamPointerClone(leading, [](PKSSTREAM_POINTER p) { KsStreamPointerDelete(p); },
                                           sizeof(MidiOutPin*), &clone);
    if (NT_SUCCESS(status)) {
      *static_cast<MidiOutPin**>(clone->Context) = this;
      // The clone starts out locked like the pointer it was made from. It is unlocked so that a
      // later delivery can lock it, and so that cancelling is possible while it waits.
      KsStreamPointerUnlock(clone, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (!NT_SUCCESS(status)) break;
    status = KsStreamPointerAdvance(leading);
    if (status == STATUS_DEVICE_NOT_READY) {
      leading = nullptr;  // no frame left: the edge waits for the next one
      break;
    }
    if (!NT_SUCCESS(status)) break;
  }
  // The frame limit and the error exits leave the edge locked; only the path that set it to null
  // has nothing to unlock.
  if (leading) KsStreamPointerUnlock(leading, FALSE);
  MidiInputClient* c = client;
  // Bytes may have arrived while no frame was waiting. At passive level they are delivered at
  // once, otherwise from a work item.
  if (c && RingHasData(&c->ring)) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
      Deliver();
    else
      ScheduleDelivery();
  }
  return STATUS_SUCCESS;
}

// Takes the remove lock for the queued work, and DeliveryWork gives it back. When an allocation
// fails the lock is dropped and this delivery is skipped; a later Process or OnDataAvailable can
// ask again.
void MidiOutPin::ScheduleDelivery() {
  if (!device || !device->AcquireDeviceRemoveLock()) return;
  auto* work =
      static_cast<DeliveryItem*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeliveryItem), kTagMidiDelivery));
  PIO_WORKITEM item = work ? IoAllocateWorkItem(device->deviceObject) : nullptr;
  if (!item) {
    if (work) ExFreePoolWithTag(work, kTagMidiDelivery);
    device->ReleaseDeviceRemoveLock();
    return;
  }
  *work = DeliveryItem{item, device, this, {}};
  IoQueueWorkItem(item, &MidiOutPin::DeliveryWork, DelayedWorkQueue, work);
}

void MidiOutPin::DeliveryWork(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<DeliveryItem*>(context);
  DeviceObject* device = work->device;
  MidiOutPin* pin = work->pin;
  // The pin may have closed since: deliver only while it is still listed.
  WithRegisteredMidiPin(device, pin, [pin] { pin->Deliver(); });
  IoFreeWorkItem(work->item);
  ExFreePoolWithTag(work, kTagMidiDelivery);
  // Released last, because until then it keeps the device usable for the steps above.
  device->ReleaseDeviceRemoveLock();
}

void MidiOutPin::Deliver() {
  // Counted before the lock is taken, so OnMessage sees a pass that is still waiting for it. Only
  // the pass that gets 1 reads the ring; one that overlaps it gets 2 or more and at most asks for
  // another pass.
  const LONG running = ++deliveriesRunning;
  bool again = false;
  {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
    MidiInputClient* c = client;
    if (c) {
      const LONG deliveriesBefore = c->deliveries;
      const bool messageRunning = inMessage.load() != 0;
      if (!messageRunning && running == 1) {
        UCHAR bytes[256];
        // The counter also moves on for a frame that was too small, so a pass handles at most
        // eventsPerPass frames, not that many events.
        for (ULONG written = 0; RingHasData(&c->ring) && written < eventsPerPass; ++written) {
          PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin);
          if (!clone || !NT_SUCCESS(KsStreamPointerLock(clone))) break;
          const ULONG header = streamFormat == kMidiStreamDirectMusic ? kDirectMusicHeader : kMusicHeader;
          const ULONG room = clone->OffsetOut.Remaining;
          // A frame with exactly the header's size is refused too, since at least one event byte
          // must fit.
          if (room <= header) {
            KsStreamPointerDelete(clone);  // a frame that cannot hold an event goes back empty
            continue;
          }
          // For a DirectMusic frame of 64 bytes this is min(44, 64 - 20, 256) = 44; for a music
          // frame of 32 bytes and a read size of 256 it is 32 - 8 = 24.
          const ULONG maximum = std::min<ULONG>({readSize, room - header, ULONG(sizeof bytes)});
          LONGLONG time = 0;
          bool complete = false;
          const LONG n = ReadInput(c, &time, bytes, maximum, &complete);
          // Nothing to deliver: the clone is only unlocked, so the same frame stays first in line.
          if (n < 1) {
            KsStreamPointerUnlock(clone, FALSE);
            break;
          }
          FillFrame(clone, time, bytes, ULONG(n), !complete);
        }
      }
      // Another pass is wanted when this one stood back, when bytes remain or when the client's
      // delivery count moved meanwhile, but only if a frame is waiting. Without that last test the
      // work item would keep queueing itself.
      again = (messageRunning || running != 1 || RingHasData(&c->ring) || c->deliveries != deliveriesBefore) &&
              CloneWaiting();
    }
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  --deliveriesRunning;
  // Queued after the count has dropped and the lock is free, so that the new pass can be the one
  // that gets 1.
  if (again) ScheduleDelivery();
}

// On success the clone is deleted and must not be touched again; on failure it is still locked and
// belongs to the caller. Called with cloneLock held and the clone locked.
LONG MidiOutPin::FillFrame(PKSSTREAM_POINTER clone, LONGLONG time, const UCHAR* bytes, ULONG length,
                           bool unstructured) {
  if (!clone || !bytes || length == 0) return kBadArgument;
  PKSSTREAM_HEADER frame = clone->StreamHeader;
  UCHAR* room = clone->OffsetOut.Data;
  const ULONG roomBytes = clone->OffsetOut.Remaining;
  const bool directMusic = streamFormat == kMidiStreamDirectMusic;
  const ULONG header = directMusic ? kDirectMusicHeader : kMusicHeader;
  if (!frame || !room || ULONGLONG(header) + length > roomBytes) return kNoRoom;
  // The whole room is cleared, so padding after the event never shows old buffer contents to the
  // application.
  std::memset(room, 0, roomBytes);
  ULONGLONG used = 0;
  if (directMusic) {
    DMUS_EVENTHEADER event{};
    event.cbEvent = length;
    event.dwFlags = unstructured ? 0 : DMUS_EVENT_STRUCTURED;
    std::memcpy(room, &event, sizeof event);
    // Three event bytes give 20 + 3 = 23, rounded up to 24.
    used = RoundUp(ULONGLONG(header) + length, kDirectMusicAlignment);
  } else {
    KSMUSICFORMAT event{};
    const LONGLONG since = time - runStart;
    // Times are in units of 100 ns, so 25000 units after runStart gives 2 ms. An event stamped
    // before the run began gets 0 instead of a huge unsigned value.
    event.TimeDeltaMs = since > 0 ? ULONG(since / 10000) : 0;
    event.ByteCount = length;
    std::memcpy(room, &event, sizeof event);
    used = RoundUp(ULONGLONG(header) + length, kMusicAlignment);
  }
  std::memcpy(room + header, bytes, length);
  // Rounding may pass the end of the frame: 20 + 7 = 27 rounds to 32, but a room of 30 bytes
  // reports 30. The header still carries the exact event length.
  frame->DataUsed = ULONG(std::min<ULONGLONG>(used, roomBytes));
  frame->Duration = 0;
  frame->PresentationTime.Numerator = 1;
  frame->PresentationTime.Denominator = 1;
  if (clock) {
    // The clock gives the moment of filling, not the moment the bytes were received.
    frame->PresentationTime.Time = clock->GetTime();
  } else if (directMusic) {
    frame->PresentationTime.Time = time;
    frame->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  } else {
    frame->PresentationTime.Time = 0;
  }
  KsStreamPointerDelete(clone);
  return 0;
}

LONG MidiOutPin::OnMessage(MidiInputClient* from, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) {
  // Declines while a delivery pass is running or waiting, since that pass reads the same client's
  // ring and fills the same frames.
  if (from != client || deliveriesRunning.load() != 0) return kNotTaken;
  // Raised before the lock is taken, so a Deliver that gets the lock first leaves the ring alone
  // and asks for another pass.
  ++inMessage;
  LONG result = kNotTaken;
  {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
    // The client is compared again under the lock, because SetState may have detached it since the
    // first test.
    PKSSTREAM_POINTER clone = client == from ? KsPinGetFirstCloneStreamPointer(pin) : nullptr;
    if (clone && NT_SUCCESS(KsStreamPointerLock(clone))) {
      if (FillFrame(clone, time, bytes, length, !complete) == 0)
        result = 0;
      else
        KsStreamPointerUnlock(clone, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  --inMessage;
  return result;
}

void MidiOutPin::OnDataAvailable(MidiInputClient* from) {
  // Without a waiting frame nothing is queued; Process looks at the ring itself when the next
  // frame arrives.
  if (from == client && CloneWaiting()) ScheduleDelivery();
}

void MidiOutPin::OnConfigurationChanged(MidiInputClient* from, ULONG identifier) {
  if (from) from->identifier = identifier;
}

// ---------------------------------------------------------------------------
// MIDI In pin

bool MidiInPin::IsActive() { return client && device && device->midi && device->midi->IsClientActive(client); }

// Mirrors the MIDI Out pin but without a clock. Running does not touch the client's activity here;
// only pausing deactivates it.
NTSTATUS MidiInPin::SetState(KSSTATE to, KSSTATE from) {
  MidiInterface* midi = device ? device->midi : nullptr;
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    if (!midi) return STATUS_DEVICE_NOT_CONNECTED;
    client = midi->OpenOutputClient(this, port);
    if (!client) return STATUS_INSUFFICIENT_RESOURCES;
  } else if (to == KSSTATE_RUN) {
    ReevaluateMidiRun(device);
  } else if (to == KSSTATE_PAUSE && from == KSSTATE_RUN) {
    if (midi && client) midi->DeactivateOutputClient(client);
    ReevaluateMidiRun(device);
    Flush();
  } else if (to == KSSTATE_ACQUIRE && from == KSSTATE_PAUSE) {
    Flush();
  } else if (to == KSSTATE_STOP) {
    // Flush needs the client to name the events it removes from the engine, so it runs before the
    // client is closed and cleared.
    Flush();
    if (client && midi) midi->CloseOutputClient(client);
    client = nullptr;
  }
  return STATUS_SUCCESS;
}

void MidiInPin::Flush() {
  // Queued SysEx events and unfinished messages still send from the frames:
  // they go before the frames do.
  if (client && device && device->model) device->model->GetUsbCore()->MidiEngine().RemoveClientEvents(client);
  const bool gone = DeviceGone(device);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
  while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin)) {
    if (gone) KsStreamPointerSetStatusCode(clone, STATUS_DEVICE_NOT_CONNECTED);
    KsStreamPointerDelete(clone);
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  // The frames not yet walked are released too.
  while (PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
    if (gone) KsStreamPointerSetStatusCode(leading, STATUS_DEVICE_NOT_CONNECTED);
    // Any status but success ends the walk, as when there is no further frame.
    if (KsStreamPointerAdvance(leading) != STATUS_SUCCESS) break;
  }
}

// Each turn of the loop handles one record, so a DirectMusic frame may take several. A record is
// consumed only after it was sent or found to hold nothing to send.
NTSTATUS MidiInPin::Process() {
  if (!device || device->state > kPnpStarted) return STATUS_DEVICE_NOT_CONNECTED;
  MidiInterface* midi = device->midi;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  while (leading && leading->StreamHeader) {
    PKSSTREAM_HEADER frame = leading->StreamHeader;
    // A presentation time of zero counts as no time at all, and the event is then placed relative
    // to now.
    const LONGLONG base = frame->PresentationTime.Time ? frame->PresentationTime.Time : MidiNow100ns();
    const UCHAR* data = leading->OffsetIn.Data;
    const ULONG remaining = leading->OffsetIn.Remaining;
    LONGLONG time = base;
    const UCHAR* bytes = nullptr;
    ULONG count = 0;
    ULONGLONG advance = remaining;  // a record that does not fit ends the frame
    if (streamFormat == kMidiStreamDirectMusic) {
      if (data && remaining >= kDirectMusicHeader) {
        DMUS_EVENTHEADER event;
        // Copied out because a record in the application's buffer need not be aligned for the
        // structure.
        std::memcpy(&event, data, sizeof event);
        time = AddTime(base, event.rtDelta);
        const ULONG left = remaining - kDirectMusicHeader;
        // An event that claims more bytes than the frame has left is not sent at all; the music
        // branch below sends what is there.
        count = event.cbEvent <= left ? event.cbEvent : 0;
        bytes = data + kDirectMusicHeader;
        // A 3-byte event advances by 24, the padded record size. The last record may lack its
        // padding, so the step is limited to what remains.
        advance = std::min<ULONGLONG>(RoundUp(ULONGLONG(kDirectMusicHeader) + event.cbEvent, kDirectMusicAlignment),
                                      remaining);
      }
    } else if (data && remaining >= kMusicHeader) {
      KSMUSICFORMAT event;
      std::memcpy(&event, data, sizeof event);
      // Milliseconds become units of 100 ns: a delta of 5 adds 50000.
      time = AddTime(base, LONGLONG(event.TimeDeltaMs) * 10000);
      count = std::min<ULONG>(event.ByteCount, remaining - kMusicHeader);
      bytes = data + kMusicHeader;
    }
    if (count && midi && client) {
      PKSSTREAM_POINTER clone = nullptr;
      KLOCK_QUEUE_HANDLE handle;
      // The clone keeps the frame from completing while the engine still points into it. It must
      // exist before the send, because OnBufferDone looks for it by its bytes.
      KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
      // The clone remembers the bytes it holds: the engine names them when
      // it is done with them, in its own (time) order.
      NTSTATUS status = KsStreamPointerClone(leading, nullptr, sizeof(const UCHAR*), &clone);
      if (NT_SUCCESS(status)) *static_cast<const UCHAR**>(clone->Context) = bytes;
      KeReleaseInStackQueuedSpinLock(&handle);
      if (!NT_SUCCESS(status)) {
        // The edge has not moved, so the next Process reads this same record again.
        KsStreamPointerUnlock(leading, FALSE);
        return STATUS_PENDING;
      }
      const LONG r = midi->SendOutput(client, time, bytes, count);
      // Any other result means that no reference to the bytes remains, so the frame need not be
      // held.
      if (r != kBufferKept) {
        KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
        KsStreamPointerDelete(clone);
        KeReleaseInStackQueuedSpinLock(&handle);
      }
      // A failed send is retried the same way: the clone is already gone and the offsets stay
      // where they are.
      if (r < 0) {
        KsStreamPointerUnlock(leading, FALSE);
        return STATUS_PENDING;
      }
    }
    if (KsStreamPointerAdvanceOffsets(leading, ULONG(advance), 0, FALSE) != STATUS_SUCCESS) return STATUS_SUCCESS;
  }
  if (leading) KsStreamPointerUnlock(leading, FALSE);
  return STATUS_SUCCESS;
}

// Completes the frame whose bytes the engine released (not simply the first
// one kept: an event timed earlier may have come in a later frame).
void MidiInPin::OnBufferDone(MidiOutputClient* from, const void* buffer) {
  if (from != client) return;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&cloneLock, &handle);
  for (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin); clone;
       clone = KsStreamPointerGetNextClone(clone)) {
    // Each clone stores the address of its own record's bytes, so several clones of one frame are
    // told apart. Only the match is deleted, and the frame completes once its other holds are gone
    // too.
    if (clone->Context && *static_cast<const UCHAR* const*>(clone->Context) == buffer) {
      KsStreamPointerDelete(clone);
      break;
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
}

void MidiInPin::OnConfigurationChanged(MidiOutputClient* from, ULONG identifier) {
  if (from) from->identifier = identifier;
}
