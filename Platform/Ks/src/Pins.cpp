// Pins: creation from a connection request, the state machine, the stream
// queue with its leading edge and clones, processing; what KS answers itself
// (a pin's state, a filter's data intersection).
#include <algorithm>
#include <atomic>

#include "KsInternal.h"

namespace KrKs {

// A stream request owns its frames, and a frame points back to its request so that Settle can
// count it off. The pin's queue and the stream pointers hold plain pointers into these objects, so
// a request may be deleted only after all its frames have left the queue.
struct Request;

// One buffer of a stream request. It stays in the pin's queue until the leading edge has passed it
// and no clone refers to it; both conditions are needed, in either order, and Settle tests them
// together.
struct Frame {
  Request* request;
  KSSTREAM_HEADER* header;  // the kernel's copy
  ULONG refs = 0;           // clones on it
  bool passed = false;      // the leading edge has left it
  NTSTATUS status = STATUS_SUCCESS;
};

// Lives from Stream until Finish deletes it. Each frame's header pointer aims into the headers
// vector, so that vector must not be resized once the frames are built.
struct Request {
  PIRP irp;
  PKSSTREAM_HEADER user;  // the caller's headers
  std::vector<KSSTREAM_HEADER> headers;
  std::list<Frame> frames;
  // Counts the frames that have left the pin's queue. With two headers the request is still open
  // at 1 and becomes ready for completion at 2.
  size_t done = 0;
};

// The public part comes first because PointerOf casts the address given to the driver straight
// back to this type. A frame of nullptr means that the pointer stands on nothing, and most calls
// then answer STATUS_DEVICE_NOT_READY.
struct PointerImpl {
  KSSTREAM_POINTER pub{};
  Frame* frame = nullptr;
  bool locked = false;
  bool leading = false;
};

// The public KSPIN must stay the first member, since PinOf casts between the two. Two locks split
// the work: the control mutex serialises state changes and may be held across driver callbacks,
// while the spin lock covers short updates of the queue and is released before a driver callback
// runs or an IRP is completed.
struct PinImpl {
  KSPIN pub{};
  Bag bag;
  FilterImpl* filter = nullptr;
  EventList events;
  KMUTEX control;
  PFILE_OBJECT file = nullptr;
  KSPIN_LOCK lock = 0;  // the queue and every stream pointer
  std::list<Request*> requests;
  std::list<Frame*> queue;  // frames in arrival order, until complete
  PointerImpl leading;
  std::list<PointerImpl*> clones;
  // Both flags are changed under the spin lock. The first marks a running Process loop; the second
  // records that another attempt arrived meanwhile, so the loop goes round again instead of
  // running the driver's callback twice at once.
  bool processing = false, again = false;
  KDPC dpc;
  std::atomic<HANDLE> masterClock{nullptr};  // the clock handle a client connected
};

namespace {

constexpr ULONG kPinTag = 0x6950734b;      // "KsPi"
constexpr ULONG kPointerTag = 0x7350734b;  // "KsPs"

PinImpl* PinOf(PKSPIN pin) { return reinterpret_cast<PinImpl*>(pin); }
PointerImpl* PointerOf(PKSSTREAM_POINTER p) { return reinterpret_cast<PointerImpl*>(p); }

bool Wildcard(const GUID& g) { return g == KSDATAFORMAT_TYPE_WILDCARD; }

// A wildcard counts only on the range's side, so the test is not symmetric: a wildcard range
// accepts a concrete format, but a concrete range rejects a wildcard format. Intersect calls it
// both ways round for this reason, while CreatePin calls it one way.
bool RangeMatches(const KSDATARANGE& range, const KSDATAFORMAT& format) {
  return (Wildcard(range.MajorFormat) || range.MajorFormat == format.MajorFormat) &&
         (Wildcard(range.SubFormat) || range.SubFormat == format.SubFormat) &&
         (Wildcard(range.Specifier) || range.Specifier == format.Specifier);
}

// The descriptors are stepped by the size the filter declares, not by sizeof, so a driver may use
// larger entries. An id equal to the count is already out of range and gives nullptr.
const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* d, ULONG id) {
  if (id >= d->PinDescriptorsCount) return nullptr;
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(d->PinDescriptors) +
                                                      size_t(id) * d->PinDescriptorSize);
}

// Points a stream pointer at a frame's start (or at nothing).
void Aim(PinImpl* pin, PointerImpl* p, Frame* frame) {
  // Resets both offsets and fills the one for the pin's direction; the other stays at zero, so
  // advancing it by anything but 0 is refused later. An input pin counts down the bytes supplied
  // (DataUsed), an output pin the room available (FrameExtent).
  p->frame = frame;
  p->pub.StreamHeader = frame ? frame->header : nullptr;
  KSSTREAM_POINTER_OFFSET& in = p->pub.OffsetIn;
  KSSTREAM_POINTER_OFFSET& out = p->pub.OffsetOut;
  in = out = KSSTREAM_POINTER_OFFSET{};
  if (frame) {
    auto* data = static_cast<PUCHAR>(frame->header->Data);
    if (pin->pub.DataFlow == KSPIN_DATAFLOW_IN) {
      in.Data = data;
      in.Count = in.Remaining = frame->header->DataUsed;
    } else {
      out.Data = data;
      out.Count = out.Remaining = frame->header->FrameExtent;
    }
  }
  // Offset points into this same structure, which is why a copied stream pointer has to have it
  // set again. DataFlow must be set before the first call.
  p->pub.Offset = pin->pub.DataFlow == KSPIN_DATAFLOW_IN ? &p->pub.OffsetIn : &p->pub.OffsetOut;
}

// Passed frames can still be in the queue because clones hold them. With A passed but cloned and B
// untouched, the result is B. The caller holds the pin's lock.
Frame* FirstUnpassed(PinImpl* pin) {
  for (Frame* f : pin->queue)
    if (!f->passed) return f;
  return nullptr;
}

// Under the pin's lock: frames that are done leave the queue; requests all
// of whose frames are done go to *finished.
void Settle(PinImpl* pin, std::vector<Request*>* finished) {
  // Walks the whole queue rather than stopping at the first busy frame, so a later frame can leave
  // while a clone still holds an earlier one, and requests may finish out of arrival order.
  for (auto it = pin->queue.begin(); it != pin->queue.end();) {
    Frame* f = *it;
    if (!f->passed || f->refs) {
      ++it;
      continue;
    }
    it = pin->queue.erase(it);
    Request* r = f->request;
    // Reached once per frame, because the frame was erased just before. The request is only
    // collected here: completing it has to wait until the caller has dropped the spin lock.
    if (++r->done == r->frames.size()) {
      pin->requests.remove(r);
      finished->push_back(r);
    }
  }
}

// Completes the collected requests and must be called without the pin's lock, since it touches the
// caller's memory and calls IoCompleteRequest, which can run other drivers' code. An empty list
// does nothing.
void Finish(PinImpl* pin, std::vector<Request*>& finished) {
  for (Request* r : finished) {
    // An IRP carries a single status, so the first failed frame in request order decides it. If
    // frame 1 succeeded and frame 2 failed, the whole request fails with frame 2's status and
    // Information is 0.
    NTSTATUS status = STATUS_SUCCESS;
    for (Frame& f : r->frames)
      if (!NT_SUCCESS(f.status) && NT_SUCCESS(status)) status = f.status;
    // What was moved over goes back to the caller's headers.
    __try {
      for (size_t i = 0; i < r->headers.size(); ++i) {
        r->user[i].DataUsed = r->headers[i].DataUsed;
        r->user[i].OptionsFlags = r->headers[i].OptionsFlags;
        r->user[i].PresentationTime = r->headers[i].PresentationTime;
        r->user[i].Duration = r->headers[i].Duration;
      }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
      // The caller's headers may have become unwritable since they were probed; the fault then
      // becomes the request's status instead of escaping.
      status = GetExceptionCode();
    }
    // The IRP is saved and filled in before the request is deleted, and completed last, because it
    // may be gone once IoCompleteRequest returns.
    PIRP irp = r->irp;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? r->headers.size() * sizeof(KSSTREAM_HEADER) : 0;
    delete r;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  (void)pin;
}

// Moves a pointer past its frame: the leading edge passes it, a clone lets
// go of it.
void LeaveFrame(PinImpl* pin, PointerImpl* p) {
  // Runs under the pin's lock and only marks the frame or drops its reference. The caller must run
  // Settle afterwards, or a finished frame would stay in the queue and its request would never
  // complete.
  Frame* f = p->frame;
  if (!f) return;
  Frame* next = nullptr;
  if (p->leading) {
    f->passed = true;
    next = FirstUnpassed(pin);
  } else {
    --f->refs;
    // The clone's reference has kept its frame queued, so the search finds it and the neighbour
    // after it is the next stop. The clone takes a reference there before anyone can settle that
    // frame; at the end of the queue it ends up on nothing.
    auto it = std::find(pin->queue.begin(), pin->queue.end(), f);
    if (it != pin->queue.end() && ++it != pin->queue.end()) next = *it;
    if (next) ++next->refs;
  }
  Aim(pin, p, next);
}

// The states are ordered stop, acquire, pause, run, so the comparison admits pause and run. With
// the run-only flag, a paused pin keeps its frames queued until it runs.
bool StateAllowsProcessing(PinImpl* pin) {
  ULONG flags = pin->pub.Descriptor->Flags;
  if (flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) return pin->pub.DeviceState == KSSTATE_RUN;
  return pin->pub.DeviceState >= KSSTATE_PAUSE;
}

// Runs the driver's process callback with at most one call active per pin. One attempt gives one
// call, even if frames remain, unless a further attempt came in during it. A pin without a
// callback does nothing here.
void Process(PinImpl* pin) {
  const KSPIN_DISPATCH* d = pin->pub.Descriptor->Dispatch;
  if (!d || !d->Process) return;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  // Another thread, a DPC or the callback itself may get here while the loop runs. It leaves a
  // note and returns at once, which also keeps a nested attempt from recursing.
  if (pin->processing) {
    pin->again = true;
    KeReleaseSpinLock(&pin->lock, irql);
    return;
  }
  pin->processing = true;
  for (;;) {
    // Cleared before the checks and under the lock, so an attempt made from here on is either seen
    // after the callback or finds processing already false and starts its own loop. None falls in
    // between.
    pin->again = false;
    bool frames = FirstUnpassed(pin) != nullptr ||
                  (pin->pub.Descriptor->Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING);
    if (!frames || !StateAllowsProcessing(pin)) break;
    // The callback uses stream pointer calls that take this same spin lock, so holding it here
    // would deadlock.
    KeReleaseSpinLock(&pin->lock, irql);
    if (pin->pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) {
      KIRQL old = KeRaiseIrqlToDpcLevel();
      d->Process(&pin->pub);
      KeLowerIrql(old);
    } else {
      d->Process(&pin->pub);
    }
    KeAcquireSpinLock(&pin->lock, &irql);
    if (!pin->again) break;
  }
  pin->processing = false;
  KeReleaseSpinLock(&pin->lock, irql);
}

void ProcessDpc(PKDPC, PVOID context, PVOID, PVOID) { Process(static_cast<PinImpl*>(context)); }

// Declared early because SetState needs it, while its own body needs Flush.
NTSTATUS ChangeState(PinImpl* pin, PIRP irp, KSSTATE target);

NTSTATUS GetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PinImpl* pin = PinOf(KsGetPinFromIrp(irp));
  *static_cast<KSSTATE*>(data) = pin->pub.DeviceState;
  irp->IoStatus.Information = sizeof(KSSTATE);
  return STATUS_SUCCESS;
}

NTSTATUS SetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // Read as an unsigned number and checked before it becomes a KSSTATE, so that a value past run,
  // such as 4, is refused and cannot drive the stepping loop in ChangeState.
  ULONG target = *static_cast<ULONG*>(data);
  if (target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  return ChangeState(PinOf(KsGetPinFromIrp(irp)), irp, KSSTATE(target));
}

// Frames still queued at stop are given back: cancelled, unless the driver
// gave the frame a failure status of its own (through a stream pointer).
void Flush(PinImpl* pin) {
  std::vector<Request*> finished;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  for (Frame* f : pin->queue) {
    // A frame held by a clone is not marked cancelled; it stays queued and completes with its own
    // status when the clone lets go. Setting passed on every frame lets Settle release those
    // without clones right away.
    if (!f->passed && !f->refs && NT_SUCCESS(f->status)) f->status = STATUS_CANCELLED;
    f->passed = true;
  }
  // The leading edge has to let go before Finish deletes the requests, or it would point at a
  // freed frame.
  Aim(pin, &pin->leading, nullptr);
  Settle(pin, &finished);
  KeReleaseSpinLock(&pin->lock, irql);
  Finish(pin, finished);
}

// Moves one state at a time, so the driver sees each transition. Going from stop to run calls
// SetDeviceState for acquire, pause and run in turn. If a step fails, the pin stays in the last
// state reached. A pin already in the target state gets no callback and no flush.
NTSTATUS ChangeState(PinImpl* pin, PIRP irp, KSSTATE target) {
  const KSPIN_DISPATCH* d = pin->pub.Descriptor->Dispatch;
  KsPinAcquireControl(&pin->pub);
  NTSTATUS status = STATUS_SUCCESS;
  while (pin->pub.DeviceState != target) {
    KSSTATE from = pin->pub.DeviceState;
    KSSTATE to = KSSTATE(from < target ? from + 1 : from - 1);
    if (d && d->SetDeviceState) status = d->SetDeviceState(&pin->pub, to, from);
    if (!NT_SUCCESS(status)) break;
    pin->pub.DeviceState = to;
    pin->pub.ClientState = to;
    // Comes after the driver's callback for stop, so the driver can first finish frames or give
    // them a status of its own.
    if (to == KSSTATE_STOP) Flush(pin);
  }
  KsPinReleaseControl(&pin->pub);
  (void)irp;
  // Frames may have been queued while the pin was only acquired; without this attempt they would
  // wait for the next arrival. It runs after the control mutex is released, so the process
  // callback does not run under this function's hold of it.
  if (NT_SUCCESS(status) && StateAllowsProcessing(pin)) KsPinAttemptProcessing(&pin->pub, FALSE);
  return status;
}

// Not part of an automation table: PinDeviceControl takes the minimum sizes and the handlers from
// it and passes them to RunOwnHandler.
const KSPROPERTY_ITEM kStateItem = {KSPROPERTY_CONNECTION_STATE, {&GetState}, sizeof(KSPROPERTY), sizeof(KSSTATE),
                                    {&SetState}, nullptr, 0, nullptr, nullptr, 0};

NTSTATUS GetMasterClock(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<HANDLE*>(data) = PinOf(KsGetPinFromIrp(irp))->masterClock.load();
  irp->IoStatus.Information = sizeof(HANDLE);
  return STATUS_SUCCESS;
}

// The handle is only stored. KsPinGetReferenceClockInterface tests it for null and takes its time
// from the machine's clock, so setting a null handle disconnects the clock again.
NTSTATUS SetMasterClock(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PinOf(KsGetPinFromIrp(irp))->masterClock = *static_cast<HANDLE*>(data);
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM kMasterClockItem = {KSPROPERTY_STREAM_MASTERCLOCK, {&GetMasterClock}, sizeof(KSPROPERTY),
                                          sizeof(HANDLE), {&SetMasterClock}, nullptr, 0, nullptr, nullptr, 0};

// The machine's reference clock; one object serves every pin.
class MachineClock final : public IKsReferenceClock {
 public:
  NTSTATUS QueryInterface(const GUID&, PVOID* object) override {
    if (object) *object = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  ULONG AddRef() override { return ULONG(++references); }
  // Reaching zero frees nothing, because one object is shared by all pins and outlives them.
  ULONG Release() override { return ULONG(--references); }
  // Interrupt time counts in units of 100 nanoseconds and does not jump when the system time is
  // set.
  LONGLONG GetTime() override { return LONGLONG(KeQueryInterruptTime()); }
  LONGLONG GetPhysicalTime() override { return GetTime(); }
  // Stream time and system time are the same clock here, so one reading serves both and the pair
  // cannot drift apart.
  LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) override {
    const LONGLONG now = GetTime();
    if (SystemTime) *SystemTime = now;
    return now;
  }
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) override { return GetCorrelatedTime(SystemTime); }
  NTSTATUS GetResolution(PKSRESOLUTION Resolution) override {
    if (!Resolution) return STATUS_INVALID_PARAMETER;
    *Resolution = KSRESOLUTION{1, 0};
    return STATUS_SUCCESS;
  }
  NTSTATUS GetState(PKSSTATE State) override {
    if (!State) return STATUS_INVALID_PARAMETER;
    *State = KSSTATE_RUN;
    return STATUS_SUCCESS;
  }
  std::atomic<long> references{0};
};

// Created on first use and never deleted, so an interface pointer handed to a driver stays valid
// after its pin is closed.
MachineClock& TheMachineClock() {
  static MachineClock* clock = new MachineClock();
  return *clock;
}

// Turns a read or write request into queued frames and returns STATUS_PENDING; the IRP is
// completed later by Finish. The checks before the IRP is marked pending return an error directly
// and queue nothing.
NTSTATUS Stream(PinImpl* pin, PIRP irp, bool write) {
  if ((pin->pub.DataFlow == KSPIN_DATAFLOW_IN) != write) return STATUS_INVALID_DEVICE_REQUEST;
  if (pin->pub.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* user = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
  // The buffer must be a whole number of headers, at least one. Zero length is refused here, which
  // matters because a request without frames would never be settled.
  if (!user || length < sizeof(KSSTREAM_HEADER) || length % sizeof(KSSTREAM_HEADER))
    return STATUS_INVALID_BUFFER_SIZE;
  auto* r = new Request{irp, user, {}, {}, 0};
  size_t count = length / sizeof(KSSTREAM_HEADER);
  __try {
    if (irp->RequestorMode == UserMode) ProbeForWrite(user, length, 1);
    // All checks below work on this copy, so a caller changing its headers afterwards cannot alter
    // sizes that were already accepted.
    r->headers.assign(user, user + count);
    for (auto& h : r->headers) {
      if (h.Size != sizeof(KSSTREAM_HEADER)) ExRaiseStatus(STATUS_INVALID_PARAMETER);
      if (write && h.DataUsed > h.FrameExtent) ExRaiseStatus(STATUS_INVALID_PARAMETER);
      if (irp->RequestorMode == UserMode) {
        if (write)
          ProbeForRead(h.Data, h.DataUsed, 1);
        else
          ProbeForWrite(h.Data, h.FrameExtent, 1);
      }
      // On a read, DataUsed starts at zero because KsStreamPointerAdvanceOffsets adds the bytes
      // produced to it.
      if (!write) h.DataUsed = 0;
    }
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    delete r;
    return GetExceptionCode();
  }
  for (auto& h : r->headers) r->frames.push_back(Frame{r, &h});
  // Must come before the frames are queued: once the lock is dropped, another thread may complete
  // the IRP at any moment. For the same reason neither the request nor the IRP is touched after
  // that.
  IoMarkIrpPending(irp);
  bool wasEmpty;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  // Taken before the new frames go in. By default only an arrival on a pin with no waiting frames
  // starts processing; a driver that wants an attempt for each arrival sets the flag tested below.
  wasEmpty = FirstUnpassed(pin) == nullptr;
  pin->requests.push_back(r);
  for (Frame& f : r->frames) pin->queue.push_back(&f);
  if (!pin->leading.frame) Aim(pin, &pin->leading, FirstUnpassed(pin));
  KeReleaseSpinLock(&pin->lock, irql);
  ULONG flags = pin->pub.Descriptor->Flags;
  if (!(flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) &&
      (wasEmpty || (flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL)))
    KsPinAttemptProcessing(&pin->pub, FALSE);
  return STATUS_PENDING;
}

// Undoes what CreatePin set up, and serves both a normal close and a failed creation. The pin
// first leaves the filter's list and the file object, so lookups no longer find it; then the bag
// frees its items, including the connection format, and the pin's memory goes last.
void FreePin(PinImpl* pin) {
  KsAcquireDevice(KsGetDevice(&pin->filter->pub));
  pin->filter->pins[pin->pub.Id].remove(pin);
  KsReleaseDevice(KsGetDevice(&pin->filter->pub));
  pin->file->FsContext = nullptr;
  pin->bag.FreeAll();
  Unregister(pin);
  PoolDelete(pin, kPinTag);
}

// Tries the caller's ranges in order against each of the descriptor's ranges; the first pair the
// driver accepts gives the answer. STATUS_NO_MATCH from the handler just moves on to the next
// pair, while any other failure ends the search.
NTSTATUS Intersect(FilterImpl* filter, PIRP irp, const PropertyRequest& r) {
  // KSP_PIN, then a KSMULTIPLE_ITEM of the caller's data ranges.
  if (r.inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  std::vector<uint8_t> in(r.inputLength);
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(r.input, r.inputLength, 1);
    std::memcpy(in.data(), r.input, r.inputLength);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  auto* pinRequest = reinterpret_cast<PKSP_PIN>(in.data());
  const KSPIN_DESCRIPTOR_EX* d = PinDescriptor(filter->pub.Descriptor, pinRequest->PinId);
  if (!d) return STATUS_INVALID_PARAMETER;
  KSMULTIPLE_ITEM items;
  std::memcpy(&items, in.data() + sizeof(KSP_PIN), sizeof items);
  size_t room = in.size() - sizeof(KSP_PIN);
  // Size counts the KSMULTIPLE_ITEM header as well as the ranges, and must fit in what the caller
  // really sent.
  if (items.Size < sizeof items || items.Size > room) return STATUS_INVALID_BUFFER_SIZE;
  if (!d->IntersectHandler) return STATUS_NO_MATCH;
  size_t offset = sizeof(KSP_PIN) + sizeof items, end = sizeof(KSP_PIN) + items.Size;
  // At least one byte, so the vector has storage even when the caller only asks for the size; the
  // handler is then given a null buffer and length 0.
  std::vector<uint8_t> answer(r.outputLength ? r.outputLength : 1);
  for (ULONG i = 0; i < items.Count; ++i) {
    // Count comes from the caller, so each range is checked against the end of the list before it
    // is read. The order matters: this check keeps end - offset in the next one from wrapping.
    if (offset + sizeof(KSDATARANGE) > end) return STATUS_INVALID_BUFFER_SIZE;
    auto* range = reinterpret_cast<PKSDATARANGE>(in.data() + offset);
    if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > end - offset) return STATUS_INVALID_BUFFER_SIZE;
    for (ULONG k = 0; k < d->PinDescriptor.DataRangesCount; ++k) {
      PKSDATARANGE mine = d->PinDescriptor.DataRanges[k];
      if (!RangeMatches(*mine, *range) && !RangeMatches(*range, *mine)) continue;
      ULONG size = 0;
      NTSTATUS status = d->IntersectHandler(&filter->pub, irp, pinRequest, range, mine, r.outputLength,
                                            r.outputLength ? answer.data() : nullptr, &size);
      if (status == STATUS_NO_MATCH) continue;
      if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        // Passes back the size the handler asked for, so the caller can try again with a large
        // enough buffer.
        irp->IoStatus.Information = size;
        return status;
      }
      if (!NT_SUCCESS(status)) return status;
      size = std::min(size, r.outputLength);
      __try {
        if (irp->RequestorMode == UserMode) ProbeForWrite(r.output, size, 1);
        std::memcpy(r.output, answer.data(), size);
      } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
      }
      irp->IoStatus.Information = size;
      return STATUS_SUCCESS;
    }
    // Ranges start on 8-byte boundaries, so the size is rounded up: a range of 70 bytes moves the
    // offset by 72.
    offset += (range->FormatSize + 7) & ~size_t(7);
  }
  return STATUS_NO_MATCH;
}

}  // namespace

// Looks the pointer up in the registry before casting it, so an unknown object, a device or a
// factory gives nullptr.
EventList* EventsOf(PVOID object) {
  Kind kind;
  if (!object || !KindOf(object, &kind)) return nullptr;
  if (kind == Kind::Filter) return &static_cast<FilterImpl*>(object)->events;
  if (kind == Kind::Pin) return &static_cast<PinImpl*>(object)->events;
  return nullptr;
}

NTSTATUS CreatePin(FilterImpl* filter, PIRP irp, const std::u16string& name) {
  // "{KSNAME_Pin}\" then the connection request's bytes.
  constexpr size_t kGuidChars = 38;
  const char16_t* kPinName = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
  // The name needs 38 characters of GUID with its braces plus the backslash, so anything under 39
  // is refused before it is indexed.
  if (name.size() < kGuidChars + 1 || name[kGuidChars] != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
  for (size_t i = 0; i < kGuidChars; ++i) {
    char16_t a = name[i], b = kPinName[i];
    // Letters of the caller's GUID are raised to upper case, so either case matches the upper-case
    // constant.
    if (a >= u'a' && a <= u'z') a = char16_t(a - u'a' + u'A');
    if (a != b) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  size_t bytes = (name.size() - kGuidChars - 1) * sizeof(char16_t);
  const auto* raw = reinterpret_cast<const uint8_t*>(name.data() + kGuidChars + 1);
  if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  KSPIN_CONNECT connect;
  // The structures are copied out because the bytes begin 78 bytes into the name (39 characters of
  // two bytes), which need not suit their alignment.
  std::memcpy(&connect, raw, sizeof connect);
  KSDATAFORMAT head;
  std::memcpy(&head, raw + sizeof connect, sizeof head);
  // FormatSize later sets both the allocation and the copy, so it may not exceed the bytes that
  // follow the connect structure. Surplus bytes after the format are ignored.
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > bytes - sizeof connect) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR_EX* d = PinDescriptor(filter->pub.Descriptor, connect.PinId);
  if (!d) return STATUS_INVALID_PARAMETER;
  // The interface and medium: the descriptor's, or the standard ones.
  auto standardOr = [](ULONG count, const KSIDENTIFIER* list, const KSIDENTIFIER& asked, const GUID& standard) {
    // A descriptor that lists nothing accepts just the standard set with id 0; one with a list
    // accepts exactly its entries.
    if (!count) return asked.Set == standard && asked.Id == 0;
    for (ULONG i = 0; i < count; ++i)
      if (list[i].Set == asked.Set && list[i].Id == asked.Id) return true;
    return false;
  };
  if (!standardOr(d->PinDescriptor.InterfacesCount, d->PinDescriptor.Interfaces, connect.Interface,
                  KSINTERFACESETID_Standard) ||
      !standardOr(d->PinDescriptor.MediumsCount, d->PinDescriptor.Mediums, connect.Medium, KSMEDIUMSETID_Standard))
    return STATUS_NO_MATCH;
  const KSDATARANGE* range = nullptr;
  for (ULONG k = 0; k < d->PinDescriptor.DataRangesCount && !range; ++k)
    if (RangeMatches(*d->PinDescriptor.DataRanges[k], head)) range = d->PinDescriptor.DataRanges[k];
  if (!range) return STATUS_NO_MATCH;
  PKSDEVICE device = KsGetDevice(&filter->pub);
  KsAcquireDevice(device);
  // The table grows on demand to one list per pin id. PinDescriptor has already checked the id
  // against the same count, so the index below is in range.
  if (filter->pins.size() < filter->pub.Descriptor->PinDescriptorsCount)
    filter->pins.resize(filter->pub.Descriptor->PinDescriptorsCount);
  // With InstancesPossible at 1, a second pin of the same id gets STATUS_DEVICE_BUSY while the
  // first is open.
  bool full = filter->pins[connect.PinId].size() >= d->InstancesPossible;
  KsReleaseDevice(device);
  if (full) return STATUS_DEVICE_BUSY;
  PinImpl* pin = PoolNew<PinImpl>(kPinTag);
  if (!pin) return STATUS_INSUFFICIENT_RESOURCES;
  auto* format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, head.FormatSize, kPinTag));
  // Once added, the format belongs to the pin's bag and is freed with it. Until then this function
  // owns it, so the failure branch frees it by hand; the pin is not yet registered or listed, so
  // FreePin is not used.
  if (!format || !NT_SUCCESS(KsAddItemToObjectBag(&pin->bag, format, nullptr))) {
    if (format) ExFreePoolWithTag(format, kPinTag);
    PoolDelete(pin, kPinTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memcpy(format, raw + sizeof connect, head.FormatSize);
  KeInitializeMutex(&pin->control, 0);
  KeInitializeDpc(&pin->dpc, &ProcessDpc, pin);
  pin->filter = filter;
  pin->file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  KSPIN& p = pin->pub;
  p.Descriptor = d;
  p.Bag = &pin->bag;
  p.Context = filter->pub.Context;
  p.Id = connect.PinId;
  p.Communication = d->PinDescriptor.Communication;
  p.ConnectionInterface = connect.Interface;
  p.ConnectionMedium = connect.Medium;
  p.ConnectionPriority = connect.Priority;
  p.ConnectionFormat = format;
  p.StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  p.DataFlow = d->PinDescriptor.DataFlow;
  p.DeviceState = p.ClientState = KSSTATE_STOP;
  // Marks the pin's built-in pointer, so that LeaveFrame passes frames with it instead of dropping
  // references and KsStreamPointerDelete leaves it alone.
  pin->leading.leading = true;
  pin->leading.pub.Pin = &pin->pub;
  Aim(pin, &pin->leading, nullptr);
  // Registration, FsContext and the filter's list come before the driver's callbacks, because
  // KsGetPinFromIrp and the sibling walk rely on them and a driver may call both from its create
  // routine.
  Register(pin, Kind::Pin);
  pin->file->FsContext = pin;
  KsAcquireDevice(device);
  filter->pins[p.Id].push_back(pin);
  KsReleaseDevice(device);
  NTSTATUS status = STATUS_SUCCESS;
  // The driver sees the format before its create callback, with no old format and with the
  // descriptor range that matched. If either call fails, FreePin takes the pin down again and the
  // Close callback is not run.
  if (d->Dispatch && d->Dispatch->SetDataFormat) status = d->Dispatch->SetDataFormat(&p, nullptr, nullptr, range, nullptr);
  if (NT_SUCCESS(status) && d->Dispatch && d->Dispatch->Create) status = d->Dispatch->Create(&p, irp);
  if (!NT_SUCCESS(status)) FreePin(pin);
  return status;
}

NTSTATUS CleanupPin(PinImpl* pin, PIRP irp) { return ChangeState(pin, irp, KSSTATE_STOP); }

NTSTATUS ClosePin(PinImpl* pin, PIRP irp) {
  // Normally the cleanup has already stopped the pin, and then this does nothing.
  ChangeState(pin, irp, KSSTATE_STOP);
  const KSPIN_DISPATCH* d = pin->pub.Descriptor->Dispatch;
  if (d && d->Close) d->Close(&pin->pub, irp);
  FreeFileEvents(&pin->events, pin->file);
  // A queued ProcessDpc holds the pin's address, so DPCs already queued must finish before the pin
  // is freed.
  KeFlushQueuedDpcs();
  FreePin(pin);
  return STATUS_SUCCESS;
}

NTSTATUS PinDeviceControl(PinImpl* pin, PIRP irp) {
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM)
    return Stream(pin, irp, code == IOCTL_KS_WRITE_STREAM);
  if (code == IOCTL_KS_PROPERTY) {
    PropertyRequest r;
    NTSTATUS status;
    if (!ReadPropertyHead(irp, &r, &status)) return status;
    // The topology flag is masked off, so a get or set is recognised with or without it. Other
    // request types for these properties, and all other properties, go on to the driver's
    // automation table.
    ULONG type = r.head.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
    if (r.head.Set == KSPROPSETID_Connection && r.head.Id == KSPROPERTY_CONNECTION_STATE &&
        (type == KSPROPERTY_TYPE_GET || type == KSPROPERTY_TYPE_SET))
      return RunOwnHandler(irp, r, kStateItem.MinProperty, kStateItem.MinData, type == KSPROPERTY_TYPE_GET,
                           type == KSPROPERTY_TYPE_GET ? kStateItem.GetPropertyHandler : kStateItem.SetPropertyHandler);
    if (r.head.Set == KSPROPSETID_Stream && r.head.Id == KSPROPERTY_STREAM_MASTERCLOCK &&
        (type == KSPROPERTY_TYPE_GET || type == KSPROPERTY_TYPE_SET))
      return RunOwnHandler(irp, r, kMasterClockItem.MinProperty, kMasterClockItem.MinData,
                           type == KSPROPERTY_TYPE_GET,
                           type == KSPROPERTY_TYPE_GET ? kMasterClockItem.GetPropertyHandler
                                                       : kMasterClockItem.SetPropertyHandler);
  }
  return DispatchAutomation(pin->pub.Descriptor->AutomationTable, irp);
}

// Success with *handled false means that the property is not one answered here, not that the
// request was served. A request that cannot be read as a property returns its error, also with
// *handled false.
NTSTATUS FilterOwnProperty(FilterImpl* filter, PIRP irp, bool* handled) {
  *handled = false;
  PropertyRequest r;
  NTSTATUS status;
  if (!ReadPropertyHead(irp, &r, &status)) return status;
  if (r.head.Set != KSPROPSETID_Pin || r.head.Id != KSPROPERTY_PIN_DATAINTERSECTION ||
      (r.head.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY)) != KSPROPERTY_TYPE_GET)
    return STATUS_SUCCESS;
  *handled = true;
  return Intersect(filter, irp, r);
}

}  // namespace KrKs

using namespace KrKs;

PKSPIN KsPinGetNextSiblingPin(PKSPIN Pin) {
  PinImpl* pin = PinOf(Pin);
  // Takes no lock itself, so the caller must hold the device's mutex while it walks the pins.
  // Siblings are pins with the same id on the same filter, in order of creation.
  auto& list = pin->filter->pins[Pin->Id];
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == pin) return ++it == list.end() ? nullptr : &(*it)->pub;
  return nullptr;
}

PKSFILTER KsPinGetParentFilter(PKSPIN Pin) { return &PinOf(Pin)->filter->pub; }

NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface) {
  if (Interface) *Interface = nullptr;
  // *Interface is cleared first, so it is null on failure whenever the caller passed a place for
  // it. A pin without a connected master clock has no reference clock to offer.
  if (!Pin || !Interface || !PinOf(Pin)->masterClock.load()) return STATUS_DEVICE_NOT_READY;
  MachineClock& clock = TheMachineClock();
  // This reference belongs to the caller, who gives it back with Release.
  clock.AddRef();
  *Interface = &clock;
  return STATUS_SUCCESS;
}

PKSPIN KsGetPinFromIrp(PIRP Irp) {
  PFILE_OBJECT file = Irp ? IoGetCurrentIrpStackLocation(Irp)->FileObject : nullptr;
  Kind kind;
  // The file may belong to a filter instead of a pin, so the registry decides before the cast; in
  // that case the result is nullptr.
  if (!file || !KindOf(file->FsContext, &kind) || kind != Kind::Pin) return nullptr;
  return &static_cast<PinImpl*>(file->FsContext)->pub;
}

void KsPinAcquireControl(PKSPIN Pin) {
  KeWaitForSingleObject(&PinOf(Pin)->control, Executive, KernelMode, FALSE, nullptr);
}
void KsPinReleaseControl(PKSPIN Pin) { KeReleaseMutex(&PinOf(Pin)->control, FALSE); }

// Asynchronous attempts run from the pin's DPC at dispatch level, and several made before it runs
// collapse into one. A synchronous attempt runs the driver's callback on the calling thread before
// returning.
void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous) {
  PinImpl* pin = PinOf(Pin);
  if (Asynchronous)
    KeInsertQueueDpc(&pin->dpc, nullptr, nullptr);
  else
    Process(pin);
}

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State) {
  PinImpl* pin = PinOf(Pin);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PointerImpl* p = &pin->leading;
  // The leading edge drops to nothing when it runs out of frames, so it is aimed again here if
  // something has arrived since. A pointer already on a frame keeps its offsets.
  if (!p->frame) Aim(pin, p, FirstUnpassed(pin));
  bool have = p->frame != nullptr;
  if (have) p->locked = State == KSSTREAM_POINTER_STATE_LOCKED;
  KeReleaseSpinLock(&pin->lock, irql);
  return have ? &p->pub : nullptr;
}

PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN Pin) {
  PinImpl* pin = PinOf(Pin);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PKSSTREAM_POINTER first = pin->clones.empty() ? nullptr : &pin->clones.front()->pub;
  KeReleaseSpinLock(&pin->lock, irql);
  return first;
}

PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER StreamPointer) {
  PinImpl* pin = PinOf(StreamPointer->Pin);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PKSSTREAM_POINTER next = nullptr;
  auto it = std::find(pin->clones.begin(), pin->clones.end(), PointerOf(StreamPointer));
  if (it != pin->clones.end() && ++it != pin->clones.end()) next = &(*it)->pub;
  KeReleaseSpinLock(&pin->lock, irql);
  return next;
}

// Makes a second pointer at the source's present position, holding the frame so that its request
// stays open after the leading edge moves on. The caller ends it with KsStreamPointerDelete.
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer) {
  (void)CancelCallback;
  *CloneStreamPointer = nullptr;
  PinImpl* pin = PinOf(StreamPointer->Pin);
  PointerImpl* source = PointerOf(StreamPointer);
  // One block holds the clone and the driver's context, with the context on a 16-byte boundary: a
  // 200-byte PointerImpl would put it at 208. Deleting the clone therefore frees the context too.
  size_t size = ((sizeof(PointerImpl) + 15) & ~size_t(15)) + ContextSize;
  auto* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kPointerTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // Gives the driver a zeroed context; the constructor below covers only the PointerImpl part.
  std::memset(block, 0, size);
  auto* clone = new (block) PointerImpl;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  // Checked under the lock, since the source may lose its frame to a stop or an advance while the
  // block is being allocated.
  if (!source->frame) {
    KeReleaseSpinLock(&pin->lock, irql);
    ExFreePoolWithTag(block, kPointerTag);
    return STATUS_DEVICE_NOT_READY;
  }
  clone->pub = source->pub;
  clone->frame = source->frame;
  // The copied Offset still points into the source, so it is aimed at the clone's own fields;
  // otherwise advancing the clone would watch the source's remaining count.
  clone->pub.Offset = pin->pub.DataFlow == KSPIN_DATAFLOW_IN ? &clone->pub.OffsetIn : &clone->pub.OffsetOut;
  clone->pub.Context = ContextSize ? static_cast<char*>(block) + ((sizeof(PointerImpl) + 15) & ~size_t(15)) : nullptr;
  clone->locked = true;
  // Taken in the same lock hold that read the frame, so the frame cannot be settled before the
  // clone counts on it.
  ++clone->frame->refs;
  pin->clones.push_back(clone);
  KeReleaseSpinLock(&pin->lock, irql);
  *CloneStreamPointer = &clone->pub;
  return STATUS_SUCCESS;
}

// Moves the pointer within its frame and, once nothing remains or Eject is set, on to the next
// one. On an input frame of 1000 bytes, using 400 leaves 600, and using 600 more leaves the frame.
// Asking for more than remains changes nothing and returns STATUS_INVALID_PARAMETER.
NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed, BOOLEAN Eject) {
  PinImpl* pin = PinOf(StreamPointer->Pin);
  PointerImpl* p = PointerOf(StreamPointer);
  std::vector<Request*> finished;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  if (!p->frame || InUsed > p->pub.OffsetIn.Remaining || OutUsed > p->pub.OffsetOut.Remaining) {
    status = p->frame ? STATUS_INVALID_PARAMETER : STATUS_DEVICE_NOT_READY;
  } else {
    p->pub.OffsetIn.Data += InUsed;
    p->pub.OffsetIn.Remaining -= InUsed;
    p->pub.OffsetOut.Data += OutUsed;
    p->pub.OffsetOut.Remaining -= OutUsed;
    if (pin->pub.DataFlow == KSPIN_DATAFLOW_OUT) p->frame->header->DataUsed += OutUsed;
    if (Eject || p->pub.Offset->Remaining == 0) {
      LeaveFrame(pin, p);
      // The move itself has succeeded; this status tells the driver that no further frame is
      // waiting, which ends its processing loop.
      if (!p->frame) status = STATUS_DEVICE_NOT_READY;
    }
    Settle(pin, &finished);
  }
  KeReleaseSpinLock(&pin->lock, irql);
  Finish(pin, finished);
  return status;
}

NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer) {
  return KsStreamPointerAdvanceOffsets(StreamPointer, 0, 0, TRUE);
}

NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer) {
  PointerImpl* p = PointerOf(StreamPointer);
  if (!p->frame) return STATUS_DEVICE_NOT_READY;
  p->locked = true;
  return STATUS_SUCCESS;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject) {
  PointerOf(StreamPointer)->locked = false;
  if (Eject) KsStreamPointerAdvanceOffsets(StreamPointer, 0, 0, TRUE);
}

// Dropping the clone's reference may be the last thing its frame waited for, so this call can
// complete the client's request. The pointer and its context are gone on return.
void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer) {
  PinImpl* pin = PinOf(StreamPointer->Pin);
  PointerImpl* p = PointerOf(StreamPointer);
  if (p->leading) return;  // the leading edge is the pin's
  std::vector<Request*> finished;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  // The clone leaves the list before the lock is dropped and its block freed, so a walk over the
  // clones cannot reach freed memory.
  pin->clones.remove(p);
  if (p->frame) --p->frame->refs;
  Settle(pin, &finished);
  KeReleaseSpinLock(&pin->lock, irql);
  p->~PointerImpl();
  ExFreePoolWithTag(p, kPointerTag);
  Finish(pin, finished);
}

NTSTATUS KsStreamPointerSetStatusCode(PKSSTREAM_POINTER StreamPointer, NTSTATUS Status) {
  PointerImpl* p = PointerOf(StreamPointer);
  if (!p->frame) return STATUS_DEVICE_NOT_READY;
  // The status is kept until the frame's request completes, where Finish reports it. A failure set
  // here also survives a stop, since Flush replaces success codes but not failures.
  p->frame->status = Status;
  return STATUS_SUCCESS;
}
