#include "DirectClientStream.h"

#include <cstring>

namespace {
constexpr KPRIORITY kEventBoost = 8;
constexpr ULONG kBothBuffers = kDirectInputMapped | kDirectOutputMapped;
}  // namespace

ULONG DirectClientPortCount(const LONG* portValues, ULONG portCount) {
  ULONG n = 0;
  for (ULONG p = 0; portValues && p < portCount && n < kDirectMidiPorts; ++p) n += portValues[p] < 0;
  return n;
}

LONG DirectClientPortIndex(const LONG* portValues, ULONG portCount, ULONG port) {
  if (port >= kDirectMidiPorts) return -1;
  ULONG n = 0;
  for (ULONG p = 0; portValues && p < portCount; ++p) {
    if (portValues[p] >= 0) continue;
    if (n++ == port) return LONG(p);
  }
  return -1;
}

DirectClientStream::DirectClientStream(AudioInterface* audio, DirectClientDevice* device)
    : audio_(audio), device_(device) {
  InitializeListHead(&waits_);
  KeInitializeSpinLock(&waitLock_);
}

DirectClientStream::~DirectClientStream() { Close(); }

void DirectClientStream::Close() {
  if (closed_) return;
  closed_ = true;
  CompleteWaits();
  StopStream();
  if (device_) device_->RaiseControlEvent();
  ReleaseInputBuffers();
  ReleaseOutputBuffers();
  ReleaseEvents();
  started_ = false;
  flags_ = 0;
}

void DirectClientStream::CompleteWaits() {
  while (CompleteOldestWait()) {
  }
}

bool DirectClientStream::HasPendedWaits() {
  return KsRemoveIrpFromCancelableQueue(&waits_, &waitLock_, KsListEntryHead, KsAcquireOnly) != nullptr;
}

// ---- Buffers and events --------------------------------------------------------

NTSTATUS DirectClientStream::MapInputBuffers(BYTE* const (*pointers)[2], ULONG length) {
  // A set without a single buffer counts as mapped too: a second set could
  // shorten the halves under a running stream.
  if (flags_ & kDirectInputMapped) return STATUS_UNSUCCESSFUL;
  return Map(input_, pointers, length, kDirectInputMapped);
}

NTSTATUS DirectClientStream::MapOutputBuffers(BYTE* const (*pointers)[2], ULONG length) {
  if (flags_ & kDirectOutputMapped) return STATUS_SUCCESS;  // the first set stays
  return Map(output_, pointers, length, kDirectOutputMapped);
}

NTSTATUS DirectClientStream::Map(Direction& d, BYTE* const (*pointers)[2], ULONG length, ULONG flag) {
  if (!pointers || length < 4) return STATUS_INVALID_PARAMETER;
  // The scratch stands in for the channels the host gave no buffer; it is
  // at least a half long, so a period never runs past it.
  if (d.scratchBytes < length) {
    auto* scratch = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, length, kTagGeneral));
    if (!scratch) return STATUS_INSUFFICIENT_RESOURCES;
    if (d.scratch) ExFreePoolWithTag(d.scratch, kTagGeneral);
    d.scratch = scratch;
    d.scratchBytes = length;
  }
  std::memset(d.scratch, 0, d.scratchBytes);
  ULONG frames = length / 4;
  if (framesPerHalf_ == 0 || frames < framesPerHalf_) framesPerHalf_ = frames;
  for (ULONG c = 0; c < kDirectChannels; ++c) {
    for (ULONG h = 0; h < 2; ++h) {
      if (!pointers[c][h]) continue;
      d.mapped[h * kDirectChannels + c] = pointers[c][h];
      d.mask |= 1u << c;
    }
  }
  SetFlag(flag);
  return STATUS_SUCCESS;
}

void DirectClientStream::ReleaseInputBuffers() { Release(input_, kDirectInputMapped); }
void DirectClientStream::ReleaseOutputBuffers() { Release(output_, kDirectOutputMapped); }

void DirectClientStream::Release(Direction& d, ULONG flag) {
  // The stream goes first: nothing may write into the buffers afterwards.
  ClearFlag(flag);
  for (BYTE*& address : d.mapped) address = nullptr;
  d.mask = 0;
  if (d.scratch) ExFreePoolWithTag(d.scratch, kTagGeneral);
  d.scratch = nullptr;
  d.scratchBytes = 0;
}

NTSTATUS DirectClientStream::RegisterEvents(HANDLE half0, HANDLE half1) {
  if (eventHandles_[0] || eventHandles_[1]) return STATUS_SUCCESS;
  HANDLE handles[2] = {half0, half1};
  PRKEVENT objects[2] = {};
  for (ULONG h = 0; h < 2; ++h) {
    if (!handles[h]) continue;
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handles[h], EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                &object, nullptr);
    if (!NT_SUCCESS(status)) {
      if (objects[0]) ObDereferenceObject(objects[0]);
      return status;
    }
    objects[h] = static_cast<PRKEVENT>(object);
  }
  for (ULONG h = 0; h < 2; ++h) {
    eventHandles_[h] = handles[h];
    eventObjects_[h] = objects[h];
  }
  flags_ |= kDirectEventsRegistered;
  return STATUS_SUCCESS;
}

void DirectClientStream::ReleaseEvents() {
  for (ULONG h = 0; h < 2; ++h) {
    if (eventObjects_[h]) ObDereferenceObject(eventObjects_[h]);
    eventObjects_[h] = nullptr;
    eventHandles_[h] = nullptr;
  }
  flags_ &= ~kDirectEventsRegistered;
}

void DirectClientStream::SetFlag(ULONG flag) {
  flags_ |= flag;
  if ((flags_ & kBothBuffers) == kBothBuffers && !stream_ && audio_) {
    stream_ = audio_->AddClientStream(this);
    if (stream_ && device_) device_->OnClientRecord(stream_);
    if (stream_) OnConfigurationChange(generation_ + 1);
  }
}

void DirectClientStream::ClearFlag(ULONG flag) {
  bool both = (flags_ & kBothBuffers) == kBothBuffers;
  flags_ &= ~flag;
  if (!(flags_ & kBothBuffers)) framesPerHalf_ = 0;
  if (both && stream_) {
    StopStream();
    if (device_) device_->OnClientRecord(nullptr);
    audio_->RemoveClientStream(stream_);
    stream_ = nullptr;
    framesPerPeriod_ = 0;
    generation_ = kNoGeneration;
  }
}

// ---- Division and addresses ---------------------------------------------------

void DirectClientStream::SetBufferSize(ULONG frames) {
  bufferSize_ = frames;
  // A running stream keeps its division until it starts again.
  if (!started_) Divide();
}

void DirectClientStream::Divide() {
  ULONG count = 1;
  ULONG b = bufferSize_;
  if (enginePeriod_ != 0) {
    while (b > enginePeriod_) {
      b /= 2;
      count *= 2;
    }
  }
  subBlocks_ = count;
  subBlock_ = count - 1;
}

ULONG DirectClientStream::MaximumFramesPerPeriod() const {
  ULONG maximum = snapshot_.record.maximumBufferSize;
  if (framesPerHalf_ && (maximum == 0 || framesPerHalf_ < maximum)) maximum = framesPerHalf_;
  return maximum;
}

ULONG DirectClientStream::ValidateBufferSize(ULONG frames) {
  if (started_ && bufferSize_) return bufferSize_;
  ULONG minimum = 0, maximum = 0;
  LONG granularity = 0;
  if (device_) device_->GetBufferLimits(&minimum, &maximum, &granularity);
  if (framesPerHalf_ && framesPerHalf_ < maximum) maximum = framesPerHalf_;
  if (frames <= minimum) return minimum;
  if (frames >= maximum) return maximum;
  // Candidates from the minimum upward; the nearer neighbour, the upper one
  // on a tie (never above the maximum).
  ULONGLONG lower = minimum, upper = minimum;
  while (upper < frames) {
    lower = upper;
    upper = granularity >= 1 ? upper + ULONGLONG(granularity) : (upper ? upper * 2 : 1);
  }
  if (upper == frames) return frames;
  if (upper > maximum) upper = maximum;
  return frames - lower < upper - frames ? ULONG(lower) : ULONG(upper);
}

void DirectClientStream::Addresses(const Direction& d, ULONG channels, BYTE** out) const {
  ULONG offset = subBlocks_ > 1 ? framesPerHalf_ / subBlocks_ * subBlock_ * 4 : 0;
  for (ULONG c = 0; c < channels && c < kMaxClientBuffers; ++c) {
    BYTE* mapped = c < kDirectChannels ? d.mapped[half_ * kDirectChannels + c] : nullptr;
    out[c] = mapped ? mapped + offset : d.scratch;
  }
}

void DirectClientStream::HandOutput() {
  BYTE* out[kMaxClientBuffers] = {};
  Addresses(output_, stream_->clientRenderChannels, out);
  if (audio_->SetClientBuffers(stream_, out, nullptr, framesPerPeriod_) == kStreamOk) outputPresent_ = true;
}

// ---- Configuration -------------------------------------------------------------

LONG DirectClientStream::OnConfigurationChange(ULONG generation) {
  if (generation == generation_ || !stream_) return kStreamOk;
  StopStream();
  audio_->CopySnapshot(&snapshot_);
  generation_ = snapshot_.record.generation;
  enginePeriod_ = snapshot_.record.bufferSize;
  Divide();
  return Reconfigure();
}

LONG DirectClientStream::Reconfigure() {
  ULONG frames = subBlocks_ > 1 ? framesPerHalf_ / subBlocks_ : bufferSize_;
  if (frames == 0 && device_) frames = device_->DriverBufferSize();
  // A period longer than a half would run past the host's buffers.
  if (frames == 0 || frames > MaximumFramesPerPeriod()) {
    framesPerPeriod_ = 0;
    return kStreamRefused;
  }
  if (frames == framesPerPeriod_ && stream_->generation == generation_) return kStreamOk;
  LONG status = audio_->ConfigureStream(stream_, snapshot_.record, frames, 4, 0, 0);
  framesPerPeriod_ = status == kStreamOk ? frames : 0;
  return status;
}

void DirectClientStream::OnClientPeriod(ClientRecord*) { OnPeriod(); }

LONG DirectClientStream::OnClientConfigurationChanged(ClientRecord*, ULONG generation) {
  ULONG before = generation_;
  LONG status = OnConfigurationChange(generation);
  if (generation_ != before && device_) device_->RaiseControlEvent();
  return status;
}

void DirectClientStream::OnClientStatus(ClientRecord*, ULONG code) { PostStatus(code); }

void DirectClientStream::PostStatus(ULONG bits) {
  if (bits & DriverControl::kStatusRestartPending) restartPending_ = 1;
  bits &= ~ULONG(DriverControl::kStatusRestartPending);
  if (bits) __atomic_fetch_or(&status_, bits, __ATOMIC_SEQ_CST);
}

ULONG DirectClientStream::Status() { return __atomic_exchange_n(&status_, 0u, __ATOMIC_SEQ_CST); }

// ---- Position and waits -------------------------------------------------------

ULONGLONG DirectClientStream::Position() {
  if (!stream_ || !started_) position_ = 0;
  return position_;
}

NTSTATUS DirectClientStream::PendWait(PIRP irp) {
  if (!irp || !device_ || !device_->IsPnpStarted()) return STATUS_UNSUCCESSFUL;
  IoMarkIrpPending(irp);
  KsAddIrpToCancelableQueue(&waits_, &waitLock_, irp, KsListEntryTail, nullptr);
  return STATUS_PENDING;
}

NTSTATUS DirectClientStream::ReleaseWait() {
  CompleteOldestWait();
  return STATUS_SUCCESS;
}

bool DirectClientStream::CompleteOldestWait() {
  PIRP irp = KsRemoveIrpFromCancelableQueue(&waits_, &waitLock_, KsListEntryHead, KsAcquireAndRemove);
  if (!irp) return false;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

// ---- Running -------------------------------------------------------------------

NTSTATUS DirectClientStream::Start() {
  if (!device_ || !device_->IsPnpStarted() || !device_->IsModelStarted() || !stream_) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = StartLocked();
  device_->RaiseControlEvent();
  return status;
}

NTSTATUS DirectClientStream::StartLocked() {
  StopStream();
  __atomic_store_n(&status_, 0u, __ATOMIC_SEQ_CST);
  for (PRKEVENT event : eventObjects_) {
    if (event) KeClearEvent(event);
  }
  Divide();
  // The division may have changed since the stream was configured.
  if (Reconfigure() != kStreamOk) return STATUS_UNSUCCESSFUL;
  half_ = 0;
  ready_[0] = 0;
  ready_[1] = 1;
  missed_[0] = 0;
  missed_[1] = 0;
  dropped_[0] = 0;
  dropped_[1] = 0;
  subBlock_ = subBlocks_ - 1;
  outputPresent_ = false;
  // Primes: half 1 first. Its event is set last, once the stream runs: a
  // host woken by it reports its first half at once, and that report must
  // find the stream started (else it was refused and its output lost).
  Advance();
  position_ = 0;
  // The host's first event hands it input half 0 before anything was
  // captured into it: silence, not what an earlier run left there.
  for (ULONG c = 0; c < kDirectChannels; ++c) {
    if (input_.mapped[c]) std::memset(input_.mapped[c], 0, size_t(framesPerHalf_) * 4);
  }
  if (audio_->SetStreamActive(stream_, true) != kStreamOk) return STATUS_UNSUCCESSFUL;
  started_ = true;
  if (eventObjects_[half_]) KeSetEvent(eventObjects_[half_], kEventBoost, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS DirectClientStream::Stop() {
  if (!device_ || !device_->IsPnpStarted() || !device_->IsModelStarted() || !stream_) return STATUS_UNSUCCESSFUL;
  StopStream();
  device_->RaiseControlEvent();
  return STATUS_SUCCESS;
}

NTSTATUS DirectClientStream::StopStream() {
  if (stream_) audio_->SetStreamActive(stream_, false);
  started_ = false;
  return STATUS_SUCCESS;
}

void DirectClientStream::OnPeriod() {
  bool finished = false;
  if (!Advance(&finished)) return;
  if (finished && eventObjects_[half_]) KeSetEvent(eventObjects_[half_], kEventBoost, FALSE);
}

bool DirectClientStream::Advance(bool* halfFinished) {
  if (!stream_ || framesPerPeriod_ == 0) return false;
  position_ += framesPerPeriod_;
  bool finished = false;
  if (subBlocks_ > 1) {
    if (++subBlock_ >= subBlocks_) {
      subBlock_ = 0;
      finished = true;
      half_ = half_ ^ 1;
    }
  } else {
    half_ = half_ ^ 1;
    finished = true;
  }
  ULONG half = half_;
  BYTE* out[kMaxClientBuffers] = {};
  BYTE* in[kMaxClientBuffers] = {};
  outputPresent_ = ready_[half] != 0;
  // The host did not finish this half in time: its report, when it comes,
  // is late (see BufferDone). Unless the report dropped last time was the
  // one for this turn (the host had lost the switch of the turn before and
  // answered this turn's in time): then its next report is on time again.
  if (finished) {
    if (!outputPresent_ && !dropped_[half]) missed_[half] = 1;
    dropped_[half] = 0;
  }
  if (outputPresent_) {
    Addresses(output_, stream_->clientRenderChannels, out);
    if (subBlocks_ == 1 || subBlock_ == subBlocks_ - 1) ready_[half] = 0;
  }
  Addresses(input_, stream_->layoutCount, in);
  audio_->SetClientBuffers(stream_, outputPresent_ ? out : nullptr, in, framesPerPeriod_);
  if (halfFinished) *halfFinished = finished;
  return true;
}

NTSTATUS DirectClientStream::BufferDone(ULONG half) {
  if (!device_ || !device_->IsPnpStarted() || half > 1 || !stream_ || !started_) return STATUS_UNSUCCESSFUL;
  ULONG clock = device_->PollClockStatus();
  if (clock == 0) PostStatus(DriverControl::kStatusClockStatus0);
  if (clock == 2) PostStatus(DriverControl::kStatusClockStatus2);
  NTSTATUS result = __atomic_load_n(&status_, __ATOMIC_SEQ_CST) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  if (missed_[half]) {
    // The report of a half the driver came to without its output. While the
    // driver still works on it, the output is handed over now (what is left
    // of the half plays it). Once the driver has left it, the output is too
    // late for that turn, and the host may be writing the half again for
    // its next turn: played then, it would play a buffer late or torn
    // between two of the host's writes. It is dropped; the half's next turn
    // waits for its next report.
    missed_[half] = 0;
    if (half == half_) {
      if (!outputPresent_) HandOutput();
    } else {
      dropped_[half] = 1;
    }
  } else if (half == half_) {
    // Reported again while the driver works on it (it took it already).
    if (!ready_[half] && !outputPresent_) HandOutput();
  } else {
    ready_[half] = 1;
  }
  if (restartPending_ && half == 1) {
    restartPending_ = 0;
    StopStream();
    StartLocked();
  }
  return result;
}
