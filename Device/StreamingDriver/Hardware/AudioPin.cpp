/*
 * Moves audio between the kernel-streaming frame queue and the device's audio interface, and
 * answers the audio position property. A pin is set up against a started device, gets its stream
 * or direct record on the way from stop to acquire, and moves data while in the run state.
 * Processing clones queued frames and hands them to the record; the record's period callback then
 * settles what was transferred and asks for more processing. Both paths advance playOffset and
 * writeOffset, from which positions are worked out. On the render side, renderLock is taken before
 * the record's own lock, and that order must be kept.
 */
#include "AudioPin.h"
#include "QueuedLock.h"

#include <cstring>
#include <new>

namespace {

// Each pool block of this code is allocated and freed with this same tag; ExFreePoolWithTag needs
// the two to match.
constexpr ULONG kTagAudioPin = PoolTag("PcNw");
// A status bit that OnStatus keeps apart from the other bits on capture pins.
constexpr ULONG kRestartRequested = 0x100;
constexpr ULONG kCaptureKsVersion = 0x6000000;
// In frames: the smallest engine buffer a render pin accepts, and the write size its record is
// first configured with.
constexpr ULONG kMinimumRenderBuffer = 64;

using Guard = QueuedLock;

// Scales the upper and lower 32 bits apart, because counter * scale would pass 64 bits early: at a
// scale of 10,000,000, once the counter exceeds about 1.8e12. The remainder of the upper part is
// carried into the lower division, so no precision is lost there. With counter 2^32, frequency
// 3,000,000 and scale 10,000,000, whole is 3 and rest is 1,000,000, giving 12884901888 +
// 1431655765 = 14316557653.
ULONGLONG CounterScale(ULONGLONG counter, ULONGLONG frequency, ULONGLONG scale) {
  ULONGLONG high = counter >> 32, low = counter & 0xFFFFFFFFull;
  ULONGLONG h = high * scale;
  ULONGLONG whole = h / frequency, rest = h % frequency;
  return (whole << 32) + ((rest << 32) + low * scale) / frequency;
}

ULONGLONG Now100ns() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  // Keeps a zero frequency from reaching the division in CounterScale.
  if (frequency.QuadPart <= 0) return 0;
  return CounterTo100ns(ULONGLONG(counter.QuadPart), ULONGLONG(frequency.QuadPart));
}

// Serves as the free routine of the pin's object bag, so the object outlives Close and goes when
// KS empties the bag. It was built with placement new in pool memory, hence the explicit
// destructor call before the free.
void FreeAudioPin(PVOID object) {
  auto* pin = static_cast<AudioPin*>(object);
  pin->~AudioPin();
  ExFreePoolWithTag(pin, kTagAudioPin);
}

// The capture timer's callback: it retries processing while the pin waits for KS frames. FALSE
// lets the processing run in the calling context instead of being queued.
void AttemptProcessing(PVOID context) { KsPinAttemptProcessing(static_cast<PKSPIN>(context), FALSE); }

}  // namespace

ULONGLONG CounterTo100ns(ULONGLONG counter, ULONGLONG frequency) {
  return CounterScale(counter, frequency, 10000000ull);
}
ULONGLONG CounterToNs(ULONGLONG counter, ULONGLONG frequency) {
  return CounterScale(counter, frequency, 1000000000ull);
}

// ---------------------------------------------------------------------------
// Owner callbacks

void AudioPinOwner::OnClientPeriod(ClientRecord*) { pin_->OnPeriod(); }
// The generation argument is not needed, since Configure takes a fresh snapshot that carries it.
// The result goes back to the caller as the record's answer.
LONG AudioPinOwner::OnClientConfigurationChanged(ClientRecord*, ULONG) { return pin_->Configure(); }
void AudioPinOwner::OnClientStatus(ClientRecord*, ULONG code) { pin_->OnStatus(code); }

// ---------------------------------------------------------------------------
// The pin object

AudioPin::AudioPin(PKSPIN pin, bool capture) : ksPin(pin), capture_(capture) {
  KeInitializeSpinLock(&pinLock);
  KeInitializeSpinLock(&renderLock);
}

AudioPin::~AudioPin() {
  // The timer must be stopped before its memory goes, as its callback could still be due.
  if (timer) {
    timer->Stop();
    timer->~PeriodicTimer();
    ExFreePoolWithTag(timer, kTagAudioPin);
  }
  if (bounce) ExFreePoolWithTag(bounce, kTagAudioPin);
}

bool AudioPin::IsRecordActive() {
  if (capture_) return stream && stream->active;
  return direct && direct->active;
}

// A render record takes the new channel at once, under its own lock. A capture pin only stores it
// here: the stream gets its channel through ConfigureStream, and ConfigureCapture first rereads
// the value from the filter.
void AudioPin::SetFirstChannel(ULONG first) {
  firstChannel = first;
  if (!capture_ && direct) {
    Guard lock(&direct->lock);
    direct->firstChannel = first;
  }
}

// Guards the uses of the audio interface and the device model; callers return early or fall back
// to a neutral answer when it is false.
bool AudioPin::DeviceUsable() const { return device && device->audio && device->model; }

// Builds the pin object, hands its ownership to the KS object bag, then allocates what the
// direction needs and links the pin into its filter's list. No engine record is made yet; that
// waits for the acquire state.
NTSTATUS AudioPin::Create(PKSPIN pin, PIRP, bool capture) {
  PKSFILTER parent = KsPinGetParentFilter(pin);
  WaveFilter* wave = WaveFilterOf(parent);
  DeviceObject* device = wave ? wave->device : nullptr;
  if (!device || !device->hardwarePresent || device->rebuildPending.load() || device->state != kPnpStarted)
    return STATUS_INSUFFICIENT_RESOURCES;
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioPin), kTagAudioPin);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(memory, sizeof(AudioPin));
  auto* self = new (memory) AudioPin(pin, capture);
  // The object bag may only be changed while the pin's control mutex is held.
  KsPinAcquireControl(pin);
  NTSTATUS status = KsAddItemToObjectBag(pin->Bag, self, &FreeAudioPin);
  KsPinReleaseControl(pin);
  if (!NT_SUCCESS(status)) {
    // The bag did not take the object, so it is freed here. The failure returns further down free
    // nothing, because by then the bag owns the object and its destructor releases the timer and
    // the bounce buffer.
    FreeAudioPin(self);
    return status;
  }
  pin->Context = self;
  self->filter = wave;
  self->device = device;
  if (!CacheWaveFormat(pin->ConnectionFormat, &self->format_)) return STATUS_INSUFFICIENT_RESOURCES;
  // Later code divides by nBlockAlign without testing it, so a refused layout has to end the
  // create here.
  if (!IsFrameLayoutValid(self->format_.Format)) return STATUS_NO_MATCH;
  self->firstChannel = wave->firstChannel;
  self->channelCount = wave->channelCount ? wave->channelCount : 2;
  if (capture) {
    StreamSnapshot snap;
    device->audio->CopySnapshot(&snap);
    ULONG frames = snap.record.maximumBufferSize ? snap.record.maximumBufferSize : kDefaultBufferFrames;
    // Room for the largest engine buffer in this pin's format: 2048 frames of 4 bytes need 8192
    // bytes. HandBounce never hands out more than this.
    self->bounceBytes = frames * self->format_.Format.nBlockAlign;
    self->bounce = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPoolNx, self->bounceBytes, kTagAudioPin));
    if (!self->bounce) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(self->bounce, self->bounceBytes);
    void* t = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PeriodicTimer), kTagAudioPin);
    if (!t) return STATUS_INSUFFICIENT_RESOURCES;
    self->timer = new (t) PeriodicTimer();
    // Only constructed here. It is started when no KS frame is available and stopped once one
    // arrives.
    self->timer->Construct(device, 1, &AttemptProcessing, pin);
  } else {
    // Such a pin is refused by ConfigureRender while another direct client or audio pin is active,
    // but goes on processing while a device rebuild is pending.
    self->pinIdOne = BYTE(pin->Id == 1);
  }
  // Counted and listed only once nothing can fail: a refused create is
  // never closed.
  InterlockedIncrement(&wave->openPins);
  self->entry_.pin = self;
  {
    Guard lock(&wave->listed.lock);
    ULONG list = capture ? kCapturePinList : kRenderPinList;
    self->entry_.next = wave->listed.pins[list];
    wave->listed.pins[list] = &self->entry_;
    self->linked_ = true;
  }
  return STATUS_SUCCESS;
}

// Walks the links rather than the entries, so removing the head of the list and removing an inner
// entry are the same assignment. It needs filter, so Close calls it before clearing that pointer;
// linked_ makes a second call harmless.
void AudioPin::Unlink() {
  if (!linked_ || !filter) return;
  Guard lock(&filter->listed.lock);
  for (FilterPinEntry** link = &filter->listed.pins[capture_ ? kCapturePinList : kRenderPinList]; *link;
       link = &(*link)->next) {
    if (*link == &entry_) {
      *link = entry_.next;
      break;
    }
  }
  linked_ = false;
}

// Stops the record's transfers but keeps the record, so the pin can run again without a new
// acquire.
void AudioPin::Deactivate() {
  if (!DeviceUsable()) return;
  if (capture_ && stream) device->audio->SetStreamActive(stream, false);
  if (!capture_ && direct) device->audio->DeactivateDirectClient(direct);
}

// Takes the record out of the audio interface and forgets it. While the device is not usable
// nothing happens and the pointers stay set.
void AudioPin::RemoveRecord() {
  if (!DeviceUsable()) return;
  if (capture_ && stream) {
    device->audio->RemoveClientStream(stream);
    stream = nullptr;
  }
  if (!capture_ && direct) {
    DirectClientRecord* record;
    {
      // The pointer is cleared under pinLock before the record is removed. The restart check in
      // ProcessRender holds the same lock, so it finds either a record that is still registered or
      // null.
      Guard lock(&pinLock);
      record = direct;
      direct = nullptr;
    }
    device->audio->RemoveDirectClient(record);
  }
}

// The order matters: the timer stops first so it cannot trigger more processing, the record is
// deactivated before it is removed, and unlinking and counting down happen while filter is still
// set. The object itself is left to the object bag.
NTSTATUS AudioPin::Close() {
  if (timer) timer->Stop();
  if (IsRecordActive()) Deactivate();
  RemoveRecord();
  Unlink();
  if (filter) InterlockedDecrement(&filter->openPins);
  filter = nullptr;
  return STATUS_SUCCESS;
}

void AudioPin::ReleaseClock() {
  if (clock) clock->Release();
  clock = nullptr;
}

void AudioPin::Stamp() { lastUpdate = Now100ns(); }

// ---------------------------------------------------------------------------
// Configure

LONG AudioPin::Configure() { return capture_ ? ConfigureCapture() : ConfigureRender(); }

// Runs at acquire and again when the engine reports a configuration change. Both times it works
// from a new snapshot, so the buffer minimum and the filter's first channel are current.
LONG AudioPin::ConfigureCapture() {
  if (!stream || !DeviceUsable()) return kStreamRefused;
  device->audio->CopySnapshot(&snapshot);
  if (filter) firstChannel = filter->firstChannel;
  return device->audio->ConfigureStream(stream, snapshot.record, device->audio->GetBufferMinimum(), BytesPerSample(),
                                        Format().nChannels, firstChannel);
}

// Fills in the direct record from the current snapshot and the pin's format. The fields are
// rewritten under the record's lock and only while it is inactive, so a running transfer never
// sees them half changed.
LONG AudioPin::ConfigureRender() {
  if (!direct || !DeviceUsable()) return kStreamRefused;
  if (pinIdOne && (device->IsDirectClientActive() || device->IsAudioPinActive())) return kStreamRefused;
  device->audio->CopySnapshot(&snapshot);
  Guard lock(&direct->lock);
  if (direct->active) return kStreamRefused;
  direct->generation = snapshot.record.generation;
  // Tested after the generation is stored, so a refusal for size still leaves the record marked
  // with the configuration it was checked against.
  if (snapshot.record.bufferSize < kMinimumRenderBuffer) return kStreamRefused;
  direct->frames = kMinimumRenderBuffer;
  // The top bit is set and the low bits hold the sample size less one: 3 bytes per sample give
  // 0x80000002.
  direct->format = 0x80000000u | (BytesPerSample() - 1);
  // A format that names no channels falls back to the engine's render channel count; interleaved
  // stays 0 only if that is 0 too.
  ULONG channels = Format().nChannels ? Format().nChannels : snapshot.record.clientRenderChannelCount;
  direct->interleaved = BYTE(channels > 0);
  direct->channelCount = channels;
  direct->firstChannel = firstChannel;
  return kStreamOk;
}

// ---------------------------------------------------------------------------
// Capture

void AudioPin::HandCapture(BYTE* data, ULONG frames) {
  // A member rather than a local, so the address passed below stays valid after this method
  // returns.
  bufferPointer = data;
  device->audio->SetCaptureBuffer(stream, &bufferPointer, frames);
}

// Points the stream at the bounce buffer for the smallest amount it accepts, cut to what the
// buffer holds: a minimum of 4096 frames of 4 bytes with 8192 bytes available becomes 2048.
// bounceFill keeps the frame count so that OnCapturePeriod knows how much to copy out.
void AudioPin::HandBounce() {
  ULONG frameBytes = Format().nBlockAlign;
  ULONG need = device->audio->GetBufferMinimum();
  if (need * frameBytes > bounceBytes) need = bounceBytes / frameBytes;
  bounceFill = need;
  fillingBounce = true;
  HandCapture(bounce, need);
}

// The stream fills the first clone's frame directly when what it lacks holds
// at least the stream's minimum, else the bounce buffer.
void AudioPin::HandNext(PKSSTREAM_POINTER clone) {
  ULONG frameBytes = Format().nBlockAlign;
  // With a 4096-byte clone, filled at 1024 and 4-byte frames, room is 768 frames. A minimum of 512
  // lets the stream write straight to offset 1024; a minimum of 1024 goes through the bounce
  // buffer.
  ULONG room = (CloneBytes(clone) - filled) / frameBytes;
  if (room >= device->audio->GetBufferMinimum()) {
    fillingBounce = false;
    HandCapture(clone->OffsetOut.Data + filled, room);
  } else {
    HandBounce();
  }
}

// Rounds down to whole audio frames, so a clone of 1000 bytes with 6-byte frames offers 996. The
// tail is never written, and a clone counts as full without it.
ULONG AudioPin::CloneBytes(PKSSTREAM_POINTER clone) const {
  ULONG frameBytes = Format().nBlockAlign;
  ULONG bytes = clone->OffsetOut.Remaining;
  return bytes - bytes % frameBytes;
}

// Returns the oldest frame already held by a clone, else clones the frame at the leading edge and
// moves the edge past it. Null means no frame is queued or the clone could not be made; in the
// second case the edge still moves on.
PKSSTREAM_POINTER AudioPin::NextCaptureClone() {
  if (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin)) return clone;
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!edge) return nullptr;
  PKSSTREAM_POINTER clone = nullptr;
  // Read before the advance, which changes the edge's own count. The clone keeps the frame from
  // completing once the edge has left it.
  ULONG remaining = edge->OffsetOut.Remaining;
  if (!NT_SUCCESS(KsStreamPointerClone(edge, nullptr, 0, &clone))) clone = nullptr;
  KsStreamPointerAdvanceOffsets(edge, 0, remaining, FALSE);
  writeOffset += remaining;
  return clone;
}

// Stamps the frame header and completes the frame. The header has to be written first, because
// after the delete the frame no longer belongs to the pin.
void AudioPin::FinishCaptureClone(PKSSTREAM_POINTER clone) {
  PKSSTREAM_HEADER header = clone->StreamHeader;
  header->Duration = 0;
  // A fraction of 1/1 leaves Time in its own 100-ns units.
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  if (clock) {
    header->PresentationTime.Time = clock->GetTime();
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  } else {
    header->PresentationTime.Time = 0;
  }
  // Counts the full size, including a tail that CloneBytes leaves out, because writeOffset was
  // raised by the full size when the frame was cloned. Otherwise the two offsets would drift
  // apart.
  playOffset += clone->OffsetOut.Remaining;
  KsStreamPointerDelete(clone);
  filled = 0;
}

// Puts a clone on each queued frame and walks the leading edge to the end of the queue. The clones
// then wait in order for OnCapturePeriod to fill and complete them. The first clone made while the
// stream is inactive also starts the stream.
NTSTATUS AudioPin::ProcessCapture() {
  statusBits = 0;
  if (!DeviceUsable() || device->state >= kPnpStopPending || device->rebuildPending.load())
    return STATUS_DEVICE_NOT_CONNECTED;
  if (state.load() != KSSTATE_RUN) return STATUS_PENDING;
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  // Without a queued frame the timer keeps retrying; the loop below stops it once there is one.
  if (!edge && timer && !timer->IsStarted()) timer->Start(0);
  // The stream restarted. The record stays active: deactivating it here
  // made the next frame's activation a further client joining, which asks
  // the core to restart the stream again, so a capture pin next to another
  // client restarted the stream on every request it made.
  if (restartRequested) restartRequested = 0;
  if (!edge) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  // The edge is advanced in place, so the same pointer serves for each frame. The loop ends when
  // the advance fails, and STATUS_DEVICE_NOT_READY, the normal end of the queue, is reported as
  // success.
  while (NT_SUCCESS(status)) {
    if (timer && timer->IsStarted()) timer->Stop();
    ULONG remaining = edge->OffsetOut.Remaining;
    PKSSTREAM_POINTER clone = nullptr;
    if (!NT_SUCCESS(KsStreamPointerClone(edge, nullptr, 0, &clone))) clone = nullptr;
    // The stream needs a buffer before it is activated, or its first period would have nowhere to
    // go. The first clone is used rather than the new one, as older frames may still be waiting.
    if (stream && !stream->active && clone) {
      filled = 0;
      pending = 0;
      HandNext(KsPinGetFirstCloneStreamPointer(ksPin));
      // CapturePlayPosition adds the frames received since activation to this base.
      activationBase = playOffset;
      device->audio->SetStreamActive(stream, true);
    }
    status = KsStreamPointerAdvanceOffsets(edge, 0, remaining, FALSE);
    writeOffset += remaining;
  }
  return status == STATUS_DEVICE_NOT_READY ? STATUS_SUCCESS : status;
}

// Settles the buffer the stream has just filled, then hands it the next one before returning.
// Whether that buffer was a KS frame or the bounce buffer is known from fillingBounce, which
// HandNext and HandBounce set.
void AudioPin::OnCapturePeriod() {
  if (!IsRecordActive() || !DeviceUsable()) return;
  PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin);
  if (!fillingBounce) {
    // The stream filled the rest of the first clone's frame.
    if (clone) FinishCaptureClone(clone);
    clone = nullptr;
  } else {
    // The bounce buffer is full: spread it over the waiting frames.
    pending = bounceFill * Format().nBlockAlign;
    ULONG used = 0;
    // Example: 512 frames of 4 bytes make 2048 pending bytes. If the first clone has 1024 bytes of
    // room it is filled and completed; the next, with 4096, takes the other 1024 and stays open
    // with filled at 1024.
    while (pending) {
      if (!clone) clone = NextCaptureClone();
      if (!clone) break;
      ULONG room = CloneBytes(clone) - filled;
      ULONG take = pending < room ? pending : room;
      std::memcpy(clone->OffsetOut.Data + filled, bounce + used, take);
      used += take;
      pending -= take;
      filled += take;
      // A clone that is not full means pending has been used up. It is kept, so the code below
      // lets the stream continue behind the copied bytes.
      if (filled < CloneBytes(clone)) break;
      FinishCaptureClone(clone);
      clone = nullptr;
    }
    // With no frame waiting, the rest is dropped.
    pending = 0;
  }
  if (!clone) clone = NextCaptureClone();
  // A frame too small for even one audio frame could never be filled, so it is completed as it is.
  while (clone && CloneBytes(clone) == 0) {
    FinishCaptureClone(clone);
    clone = NextCaptureClone();
  }
  if (!clone) {
    // No frame to fill: the stream captures into the bounce buffer meanwhile.
    HandBounce();
    // No frame is queued, so processing has to be retried until one arrives.
    if (timer) timer->Start(0);
    Stamp();
    // TRUE queues the processing instead of running it inside the period callback.
    KsPinAttemptProcessing(ksPin, TRUE);
    return;
  }
  HandNext(clone);
  Stamp();
  KsPinAttemptProcessing(ksPin, TRUE);
}

// ---------------------------------------------------------------------------
// Render

NTSTATUS AudioPin::ProcessRender() {
  statusBits = 0;
  // Unlike the capture side, a pending rebuild does not hold back a pin with pinIdOne set.
  if (!DeviceUsable() || device->state > kPnpStarted || (device->rebuildPending.load() && !pinIdOne) ||
      state.load() != KSSTATE_RUN)
    return STATUS_PENDING;
  bool restarted = false;
  {
    Guard lock(&pinLock);
    if (direct && direct->restartSeen) {
      // The mark is cleared under pinLock, so one restart leads to one deactivation. The held
      // write is dealt with after this lock is released.
      direct->restartSeen = 0;
      device->audio->DeactivateDirectClient(direct);
      restarted = true;
    }
  }
  // A write the record still held went with its placement. Its bytes were
  // taken from the frame (the leading edge is past them), so they leave the
  // frame's count as a written one's do: else the next frame would be
  // written under this frame's clone, and complete as the edge passes it
  // while its own write still waits to be placed.
  if (restarted) TakeHeldWrite();
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!edge) return STATUS_SUCCESS;
  // Only one write may be in flight. STATUS_PENDING keeps KS from calling again right away;
  // OnRenderPeriod asks for processing once the write has been taken.
  if (inFlight.load() >= 1) {
    KsStreamPointerUnlock(edge, FALSE);
    return STATUS_PENDING;
  }
  ULONG frameBytes = Format().nBlockAlign;
  for (;;) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&renderLock, &handle);
    if (!direct) {
      KeReleaseInStackQueuedSpinLock(&handle);
      KsStreamPointerUnlock(edge, FALSE);
      return STATUS_PENDING;
    }
    PKSSTREAM_POINTER clone = nullptr;
    // bytesLeft counts what the current KS frame still owes. At zero the edge stands on a new
    // frame, which gets a clone; otherwise the frame's existing clone is the first one, since a
    // render pin holds one at a time.
    if (bytesLeft.load() <= 0) {
      if (!NT_SUCCESS(KsStreamPointerClone(edge, nullptr, 0, &clone))) {
        KeReleaseInStackQueuedSpinLock(&handle);
        break;
      }
      bytesLeft = LONG(edge->OffsetIn.Remaining);
    } else {
      clone = KsPinGetFirstCloneStreamPointer(ksPin);
    }
    ULONG frames = edge->OffsetIn.Remaining / frameBytes;
    // A frame larger than the engine buffer is submitted in pieces: 1920 audio frames with a
    // buffer of 512 go as 512, 512, 512 and 384.
    if (frames > snapshot.record.bufferSize) frames = snapshot.record.bufferSize;
    ULONG bytes = frames * frameBytes;
    if (!frames) {
      // Less than one audio frame left: it goes with its KS frame.
      ULONG rest = edge->OffsetIn.Remaining;
      bytesLeft = 0;
      if (clone) KsStreamPointerDelete(clone);
      KeReleaseInStackQueuedSpinLock(&handle);
      NTSTATUS status = KsStreamPointerAdvanceOffsets(edge, rest, 0, FALSE);
      writeOffset += rest;
      if (!NT_SUCCESS(status)) break;
      continue;
    }
    bufferPointer = edge->OffsetIn.Data;
    device->audio->SetDirectSource(direct, &bufferPointer, frames);
    // Raised before the submit because TakeHeldWrite first tests the count without the lock.
    // Raised afterwards, a write finishing at once could be missed and the pin would wait for a
    // period that had already passed.
    ++inFlight;
    LONG result = device->audio->SubmitDirect(direct);
    // With kStreamStale the write stays in flight and TakeHeldWrite settles it later. For other
    // results the bytes count as taken immediately, and the loop can go on.
    if (result != kStreamStale) {
      --inFlight;
      playOffset += bytes;
      NoteTaken();
      bytesLeft -= LONG(bytes);
      if (bytesLeft.load() <= 0 && clone) KsStreamPointerDelete(clone);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    // The edge moves on even while the write is in flight; the clone keeps the KS frame, and so
    // its data, alive until bytesLeft reaches zero.
    NTSTATUS status = KsStreamPointerAdvanceOffsets(edge, bytes, 0, FALSE);
    writeOffset += bytes;
    if (!NT_SUCCESS(status) || inFlight.load() >= 1) break;
  }
  if (inFlight.load() < 1) {
    KsStreamPointerUnlock(edge, FALSE);
    return STATUS_SUCCESS;
  }
  KsStreamPointerUnlock(edge, FALSE);
  return STATUS_PENDING;
}

void AudioPin::OnRenderPeriod() {
  if (TakeHeldWrite() && state.load() == KSSTATE_RUN) KsPinAttemptProcessing(ksPin, TRUE);
}

bool AudioPin::TakeHeldWrite() {
  // A cheap test without the lock, repeated under it below because the count can change while
  // waiting.
  if (inFlight.load() < 1 || !direct) return false;
  Guard lock(&renderLock);
  // The record still holding a write means this one is not done: the write
  // this call was meant for was already counted (a restart seen meanwhile on
  // another processor), and the one now in flight is a later frame's.
  if (inFlight.load() < 1 || RecordHoldsWrite()) return false;
  // direct->frames is taken as the size of the write in flight. For 512 frames of 4 bytes, 2048
  // bytes leave the count; if that was all the frame still owed, its clone is deleted and the
  // frame completes.
  ULONG bytes = Format().nBlockAlign * direct->frames;
  bytesLeft -= LONG(bytes);
  if (bytesLeft.load() <= 0)
    if (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin)) KsStreamPointerDelete(clone);
  playOffset += bytes;
  NoteTaken();
  --inFlight;
  return true;
}

// ---------------------------------------------------------------------------
// Positions
//
// The engine places a direct client's first write at its capture position,
// and what is written there reaches the output jack the device model's
// output latency for a buffer of 0 later (the transfers in flight, the
// capture offset, less the placing transfer, and the device's own output
// frames). The record's writes run on from there, so the frame at the jack
// now is the pin's last taken frame less how far the record stands ahead of
// the capture position, less that latency. On the capture side the newest
// frame the stream received came in with this period's transfer; the frame
// at the input jack is the device's input frames (the input latency for a
// buffer of 0) further on. Both hold at each period; between periods they
// stand still.

bool AudioPin::RecordHoldsWrite() {
  // Called with renderLock held, which sets the lock order: render lock first, then the record's
  // lock.
  Guard lock(&direct->lock);
  return direct->writePending != 0;
}

// -1 stands for a missing record, and callers treat a negative position as unknown.
LONG AudioPin::RecordPosition() {
  if (!direct) return -1;
  Guard lock(&direct->lock);
  return direct->position;
}

// Called under renderLock after each write is taken, to note how far the record leads the engine.
// takenKnown goes back to true only if each value could be read; otherwise RenderPlayPosition
// reports no lag.
void AudioPin::NoteTaken() {
  takenKnown = false;
  const LONG end = RecordPosition();
  ULONG placement = 0, received = 0, capacity = 0;
  if (end < 0 || !DeviceUsable() || !device->audio->PlacementPosition(&placement, &received, &capacity) ||
      ULONG(end) >= capacity)
    return;
  // Ahead of the placement (behind it when the writes came late), within
  // half the ring.
  LONGLONG ahead = (LONGLONG(end) - LONGLONG(placement)) % LONGLONG(capacity);
  if (ahead < 0) ahead += capacity;
  if (ahead > LONGLONG(capacity / 2)) ahead -= capacity;
  takenLead = ahead;
  takenAt = received;
  takenKnown = true;
}

// Subtracts from the bytes taken what has not yet reached the jack. With a lead of 512 frames, a
// latency of 100 and 200 frames received since, 412 frames remain; at 4 bytes each that is 1648
// behind taken.
ULONGLONG AudioPin::RenderPlayPosition() {
  ULONG latency = 0;
  const bool usable = DeviceUsable();
  if (usable) device->model->GetLatencies(device->model->GetSampleRate(), 0, nullptr, &latency);
  const ULONG align = Format().nBlockAlign;
  Guard lock(&renderLock);
  const ULONGLONG taken = playOffset;
  ULONGLONG lag = 0;
  ULONG placement = 0, received = 0, capacity = 0;
  if (usable && align && takenKnown && IsRecordActive() && RecordPosition() != -1 &&
      device->audio->PlacementPosition(&placement, &received, &capacity)) {
    // The capture position moved on by the frames received since; a restart
    // of the engine counts from 0 again (everything taken is past).
    const ULONG since = received - takenAt;
    const LONGLONG frames = since > capacity + latency ? 0 : takenLead + LONGLONG(latency) - LONGLONG(since);
    if (frames > 0) lag = ULONGLONG(frames) * align;
    // Keeps the unsigned subtraction below from wrapping.
    if (lag > taken) lag = taken;
  }
  ULONGLONG play = taken - lag;
  // Keeps the answer from going backwards. An earlier answer beyond what is now taken is stale, so
  // it is ignored.
  if (play < answeredPlay && answeredPlay <= taken) play = answeredPlay;
  answeredPlay = play;
  return play;
}

ULONGLONG AudioPin::CapturePlayPosition() {
  ULONG latency = 0;
  const bool usable = DeviceUsable();
  if (usable) device->model->GetLatencies(device->model->GetSampleRate(), 0, &latency, nullptr);
  const ULONG align = Format().nBlockAlign;
  const ULONGLONG completed = playOffset;
  ULONGLONG play = completed;
  if (usable && align && stream && IsRecordActive()) {
    ULONGLONG received;
    {
      Guard lock(&stream->lock);
      // Both counts are read under one lock, so their sum belongs to a single moment.
      received = ULONGLONG(stream->framesCaptured) + stream->held;
    }
    // With a base of 4096, 480 frames received, a latency of 32 and 4-byte frames, play is 4096 +
    // 2048 = 6144. The next two lines hold it between the completed bytes and the room given to
    // the stream.
    play = activationBase + (received + latency) * align;
    if (play > writeOffset) play = writeOffset;
    if (play < completed) play = completed;
  }
  if (play < answeredPlay && answeredPlay <= writeOffset) play = answeredPlay;
  answeredPlay = play;
  return play;
}

ULONGLONG AudioPin::PlayPosition() { return capture_ ? CapturePlayPosition() : RenderPlayPosition(); }

// ---------------------------------------------------------------------------
// Common

NTSTATUS AudioPin::Process() { return capture_ ? ProcessCapture() : ProcessRender(); }
void AudioPin::OnPeriod() { capture_ ? OnCapturePeriod() : OnRenderPeriod(); }

// ProcessCapture clears statusBits on entry, so a restart request is moved to its own field, where
// it lasts until processing consumes it.
void AudioPin::OnStatus(ULONG code) {
  if (capture_ && (code & kRestartRequested)) {
    restartRequested = 1;
    code &= ~kRestartRequested;
  }
  statusBits |= code;
}

// Completes the frames still held by clones and clears the transfer counts. It runs on each change
// to stop, acquire or pause and in Reset, except on the first acquire, when the record is being
// created.
NTSTATUS AudioPin::Flush() {
  bool gone = device && device->state > kPnpStarted;
  auto drop = [&] {
    while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(ksPin)) {
      // Set before the delete, so that the frame completes with this status when the device has
      // left the started state.
      if (gone) KsStreamPointerSetStatusCode(clone, STATUS_DEVICE_NOT_CONNECTED);
      KsStreamPointerDelete(clone);
    }
  };
  if (capture_) {
    drop();
    pending = 0;
    filled = 0;
  } else {
    Guard lock(&renderLock);
    drop();
    // With no write in flight, a late period callback finds nothing to settle. Setting playOffset
    // to writeOffset counts the dropped bytes as played.
    inFlight = 0;
    bytesLeft = 0;
    playOffset = writeOffset;
    takenKnown = false;
  }
  return STATUS_SUCCESS;
}

void AudioPin::Reset() {
  // The record has to stop using the frames' memory before Flush gives the frames back.
  if (IsRecordActive()) Deactivate();
  Flush();
  playOffset = 0;
  writeOffset = 0;
  // Otherwise an answer from before the reset could be returned again once the new offsets had
  // grown past it.
  ForgetPlayPosition();
}

// Succeeds only if the device runs at the pin's sample rate.
NTSTATUS AudioPin::CheckRate() {
  if (!DeviceUsable()) return STATUS_UNSUCCESSFUL;
  ULONG configuration = 0;
  ULONG generation = snapshot.record.generation;
  ULONG index = device->model->FindRateIndex(Format().nSamplesPerSec, &configuration);
  device->audio->CopySnapshot(&snapshot);
  // Repeats until the generation is the same before and after the lookup, so that the index and
  // the rate table belong to one configuration.
  while (snapshot.record.generation != generation) {
    generation = snapshot.record.generation;
    index = device->model->FindRateIndex(Format().nSamplesPerSec, &configuration);
    device->audio->CopySnapshot(&snapshot);
  }
  ULONG got = 0, rate = 0;
  // Asks until two calls in a row give the same value in got, at most four times. The first pass
  // has nothing to compare with.
  for (int tries = 0; tries < 4; ++tries) {
    ULONG before = got;
    rate = device->audio->RateOrSelect(&got, index);
    if (tries && got == before) break;
  }
  device->audio->CopySnapshot(&snapshot);
  ULONG rates = snapshot.record.rateCount < kMaxRingBlocks ? snapshot.record.rateCount : kMaxRingBlocks;
  if (index >= rates || rate != snapshot.rates[index]) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// The new state is stored before anything else, so processing and period callbacks running
// alongside see it at once. The record exists from acquire until stop; pause and run only
// deactivate and activate it.
NTSTATUS AudioPin::SetDeviceState(KSSTATE to, KSSTATE from) {
  state.store(ULONG(to));
  switch (to) {
    case KSSTATE_STOP: {
      Reset();
      NTSTATUS status = Flush();
      if (HasRecord()) {
        ReleaseClock();
        RemoveRecord();
      }
      return status;
    }
    case KSSTATE_ACQUIRE:
      // Coming down from pause, the record already exists and only a flush is needed.
      if (from == KSSTATE_STOP) {
        // A failed acquire leaves the pin stopped, with nothing of it kept.
        auto fail = [&](NTSTATUS status) {
          RemoveRecord();
          ReleaseClock();
          state.store(ULONG(from));
          return status;
        };
        // The clock is optional: without it, captured frames carry a time of 0.
        if (!NT_SUCCESS(KsPinGetReferenceClockInterface(ksPin, &clock))) clock = nullptr;
        if (!DeviceUsable()) return fail(STATUS_DEVICE_NOT_CONNECTED);
        if (capture_) {
          stream = ClientStream::Create(&owner);
          if (!stream) return fail(STATUS_INSUFFICIENT_RESOURCES);
          if (device->audio->InsertClientStream(stream) != kStreamOk) {
            // The stream was never inserted, so it is destroyed directly. Clearing the pointer
            // makes the RemoveRecord call inside fail skip it.
            ClientStream::Destroy(stream);
            stream = nullptr;
            return fail(STATUS_INSUFFICIENT_RESOURCES);
          }
        } else {
          direct = device->audio->AddDirectClient(&owner);
          if (!direct) return fail(STATUS_INSUFFICIENT_RESOURCES);
        }
        return Configure() == kStreamOk ? STATUS_SUCCESS : fail(STATUS_UNSUCCESSFUL);
      }
      return Flush();
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) {
        if (capture_ && timer) timer->Stop();
        Deactivate();
      }
      return Flush();
    case KSSTATE_RUN:
      if (capture_) {
        // Called directly, so the stream starts at once if a frame is already queued. Its result
        // does not affect the state change.
        ProcessCapture();
        return STATUS_SUCCESS;
      } else {
        NTSTATUS status = CheckRate();
        KsPinAttemptProcessing(ksPin, TRUE);
        return status;
      }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

AudioPin* PinOf(PKSPIN pin) { return AudioPin::FromPin(pin); }

NTSTATUS RenderCreate(PKSPIN pin, PIRP irp) { return AudioPin::Create(pin, irp, false); }
NTSTATUS CaptureCreate(PKSPIN pin, PIRP irp) { return AudioPin::Create(pin, irp, true); }
NTSTATUS PinClose(PKSPIN pin, PIRP) {
  // The pin has no context if its create was refused early, so the dispatch routines accept a null
  // object.
  AudioPin* self = PinOf(pin);
  return self ? self->Close() : STATUS_SUCCESS;
}
NTSTATUS PinProcess(PKSPIN pin) {
  AudioPin* self = PinOf(pin);
  return self ? self->Process() : STATUS_PENDING;
}
void PinReset(PKSPIN pin) {
  if (AudioPin* self = PinOf(pin)) self->Reset();
}
NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  AudioPin* self = PinOf(pin);
  return self ? self->SetDeviceState(to, from) : STATUS_SUCCESS;
}
// Works from the filter and the pin descriptor alone, because KS also calls this for the initial
// format, before the create routine has made an AudioPin.
NTSTATUS PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PVOID, const KSDATARANGE*, const void*) {
  WaveFilter* wave = WaveFilterOf(KsPinGetParentFilter(pin));
  if (!wave) return STATUS_NO_MATCH;
  // These limits stand only when the filter factory carries no record; otherwise the record's
  // description replaces them.
  AudioRangeLimits limits{wave->channelCount, 0, 0xFFFFFFFF};
  if (PKSFILTERFACTORY factory = KsFilterGetParentFilterFactory(wave->filter))
    if (auto* record = static_cast<AudioFactoryRecord*>(factory->Context)) limits = RangeLimitsOf(record->description);
  ULONG channels = wave->channelCount ? wave->channelCount : 2;
  // Having more data ranges than the PCM ones is what marks a pin as taking compressed formats.
  bool compressed = pin->Descriptor->PinDescriptor.DataRangesCount > kPcmRangeCount;
  return CheckStreamFormat(pin->ConnectionFormat, limits, channels, compressed);
}

// Shared by both directions. The first rate in the table is the one offered, so an empty table
// means no match.
NTSTATUS Intersect(PVOID context, PKSP_PIN request, PKSDATARANGE caller, PKSDATARANGE mine, ULONG size,
                   PVOID data, PULONG dataSize) {
  WaveFilter* wave = WaveFilterOf(static_cast<PKSFILTER>(context));
  if (!wave || !wave->device || !wave->device->audio || !request) return STATUS_NO_MATCH;
  StreamSnapshot snap;
  wave->device->audio->CopySnapshot(&snap);
  ULONG rates = snap.record.rateCount < kMaxRingBlocks ? snap.record.rateCount : kMaxRingBlocks;
  if (!rates) return STATUS_NO_MATCH;
  ULONG channels = wave->channelCount ? wave->channelCount : 2;
  return IntersectAudioRange(caller, mine, snap.rates[0], channels, size, data, dataSize);
}

}  // namespace

NTSTATUS RenderPinIntersect(PVOID context, PIRP, PKSP_PIN pin, PKSDATARANGE caller, PKSDATARANGE mine, ULONG size,
                            PVOID data, PULONG dataSize) {
  return Intersect(context, pin, caller, mine, size, data, dataSize);
}
NTSTATUS CapturePinIntersect(PVOID context, PIRP, PKSP_PIN pin, PKSDATARANGE caller, PKSDATARANGE mine,
                             ULONG size, PVOID data, PULONG dataSize) {
  return Intersect(context, pin, caller, mine, size, data, dataSize);
}

NTSTATUS AudioPinPositionGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  AudioPin* self = PinOf(KsGetPinFromIrp(irp));
  if (!self) return STATUS_INVALID_PARAMETER_1;
  KSAUDIO_POSITION position{self->PlayPosition(), self->writeOffset};
  std::memcpy(data, &position, sizeof position);
  // Tells the I/O manager how many bytes to return to the caller.
  irp->IoStatus.Information = sizeof position;
  return STATUS_SUCCESS;
}

NTSTATUS AudioPinPositionSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  AudioPin* self = PinOf(KsGetPinFromIrp(irp));
  if (!self) return STATUS_INVALID_PARAMETER_1;
  KSAUDIO_POSITION position;
  std::memcpy(&position, data, sizeof position);
  ULONG align = self->Format().nBlockAlign;
  self->playOffset = position.PlayOffset;
  // Rounded down to a whole audio frame: 1003 with 4-byte frames becomes 1000. A zero alignment
  // skips the rounding and so avoids dividing by zero. PlayOffset is kept as given.
  self->writeOffset = align ? position.WriteOffset - position.WriteOffset % align : position.WriteOffset;
  self->ForgetPlayPosition();
  self->lastUpdate = Now100ns();
  return STATUS_SUCCESS;
}

namespace {
// The minimum sizes given here let KS refuse short buffers, so the two handlers copy a
// KSAUDIO_POSITION without checking its length.
const KSPROPERTY_ITEM kAudioProperties[] = {
    {KSPROPERTY_AUDIO_POSITION, {&AudioPinPositionGet}, sizeof(KSPROPERTY), sizeof(KSAUDIO_POSITION),
     {&AudioPinPositionSet}, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kPinPropertySets[] = {{&KSPROPSETID_Audio, 1, kAudioProperties, 0, nullptr}};
}  // namespace

// Differs from the capture table only in its create routine; from then on, the pin's capture_ flag
// selects the behaviour.
const KSPIN_DISPATCH kRenderPinDispatch = {&RenderCreate, &PinClose, &PinProcess, &PinReset, &PinSetDataFormat,
                                           &PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kCapturePinDispatch = {&CaptureCreate, &PinClose, &PinProcess, &PinReset, &PinSetDataFormat,
                                            &PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};
const KSAUTOMATION_TABLE kAudioPinAutomation = {
    1, sizeof(KSPROPERTY_ITEM), kPinPropertySets, 0, sizeof(KSMETHOD_ITEM), nullptr, 0, 0, nullptr, nullptr};
