/*
 * Keeps isochronous USB transfers circulating: each completion handles its result, then rebuilds
 * the same transfer for a later bus frame and sends it again. StartIsoStream sends the feedback
 * transfers and those of one clock pipe, an input if there is one; the first completion in each
 * clock slot then launches the matching transfers on the other data pipes. Feedback values and
 * received packet sizes feed the packet sizer, shared under timingLock_, which decides how many
 * frames each output packet carries. StopIsoStream clears streaming_ first, so completions stop
 * resending, then cancels the transfers and waits for each pipe to go idle.
 */
#include "IsoStreamEngine.h"

#include <new>

#include "Formats.h"

namespace {

constexpr ULONG kTagTransfer = PoolTag("TrOb");
constexpr ULONG kTagUrb = PoolTag("Urb ");
constexpr LONG kStopWaitMs = 5000;
// The first data transfer is scheduled this many frames ahead, which leaves time to build and send
// the whole set before its frame arrives.
constexpr ULONG kStartDelayFrames = 8;
// A slot whose next start is closer than this is not sent again; a stop is requested instead.
constexpr LONG kMinLeadFrames = 2;
constexpr LONG kFeedbackLostFrames = 10;
constexpr LONG kFeedbackFailuresInRow = 10;
constexpr LONG kBadFeedbackReset = 10000;

// These statuses end a slot: the completion drops the transfer instead of sending it again. Other
// failures are treated as passing, and the slot carries on.
bool IsStopStatus(NTSTATUS status) {
  return status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL || status == STATUS_ACCESS_VIOLATION ||
         status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

// A feedback transfer the bus refuses (its URB cannot be served) ends its
// slot too: sent again it would only be refused again, from inside its own
// completion.
bool IsFeedbackStopStatus(NTSTATUS status) { return IsStopStatus(status) || status == STATUS_INVALID_PARAMETER; }

bool IsDataInStopStatus(NTSTATUS status) {
  // TransferStatus hands back a USBD code cast to NTSTATUS, so the device-gone code is compared in
  // that form.
  return IsStopStatus(status) || status == static_cast<NTSTATUS>(USBD_STATUS_DEVICE_GONE);
}

}  // namespace

// One isochronous transfer (pool tag "TrOb"): its IRP and URB (tag "Urb ",
// sized for urbPackets packets), its slot, start frame and pipe.
struct IsoTransfer {
  IsoStreamEngine* engine;
  void* state;  // the pipe's IsoStreamEngine::PipeState
  UsbPipe* pipe;
  PIRP irp;
  PURB urb;
  ULONG slot;
  ULONG startFrame;  // kIsoAsap: as soon as possible
  // TRUE on a clock pipe transfer until its first completion has launched the other pipes'
  // transfers for the same slot; an output transfer carries silence while it is set.
  BOOLEAN first;
  BOOLEAN inCall;
  BOOLEAN feedback;
  ULONG sequence;
  // Borrowed from the pipe's slot buffers; FreeTransfer does not free it.
  PUCHAR buffer;
  ULONG bufferSize;
  ULONG packetCount;
  // Sum of packetFrames, filled in for output transfers by ComputePacketSizes.
  ULONG frames;
  USHORT packetFrames[kIsoMaxUrbPackets];
};

// ---------------------------------------------------------------------------
// Feedback values and packet sizes

BOOLEAN ParseFeedbackValue(const UCHAR* data, ULONG length, BOOLEAN highSpeed, ULONG sampleRate, ULONG* rate,
                           ULONG* fraction) {
  if (data == nullptr || rate == nullptr || fraction == nullptr) return FALSE;
  const ULONGLONG r = sampleRate;
  if (length == 3 && !highSpeed) {
    ULONG v = ULONG(data[0]) | ULONG(data[1]) << 8 | ULONG(data[2]) << 16;
    // Full speed sends frames per millisecond as 10.14 fixed point. For 44.1 kHz the bytes form
    // 0xB0666: integer 44, part 1638, so the fraction is 1638 * 1000 / 16384 = 99 and the rate
    // 44099.
    ULONG integer = (v >> 14) & 0x3FF;
    ULONG part = v & 0x3FFF;
    // The check uses whole frames only. At 44100 the bounds are 42 and 46, so an integer part of
    // 41 or 47 is rejected.
    if (integer < r * 96 / 100000 || integer > r * 105 / 100000) return FALSE;
    *fraction = part * 1000 / 16384;
    *rate = integer * 1000 + *fraction;
    return TRUE;
  }
  if (length == 4 && highSpeed) {
    ULONG v = ULONG(data[0]) | ULONG(data[1]) << 8 | ULONG(data[2]) << 16 | ULONG(data[3]) << 24;
    // High speed sends frames per microframe as 16.16 fixed point. The value 0x60000 is 6 frames
    // with no fraction, giving 6 * 8000 = 48000; at that nominal rate integers 5 and 6 are
    // accepted.
    ULONG integer = v >> 16;
    ULONG part = v & 0xFFFF;
    if (integer < r * 96 / 800000 || integer > r * 105 / 800000) return FALSE;
    *fraction = part * 8000 / 65536;
    *rate = integer * 8000 + *fraction;
    return TRUE;
  }
  return FALSE;
}

void IsoPacketSizer::Reset(BOOLEAN highSpeed, ULONG packetsPerSecond, ULONG sampleRate) {
  highSpeed_ = highSpeed;
  // Zero is replaced because the rate is divided by this value just below.
  packetsPerSecond_ = packetsPerSecond == 0 ? 1000 : packetsPerSecond;
  sampleRate_ = sampleRate;
  feedbackRate_ = sampleRate;
  feedbackFraction_ = sampleRate % packetsPerSecond_;
  packetRemainder_ = 0;
  written_ = read_ = 0;
  windowSum_ = windowCount_ = 0;
  estimate_ = 0;
  // The input side has its own fraction and remainder, so filling in lost input packets does not
  // disturb the rounding of output packets.
  inputFraction_ = feedbackFraction_;
  inputRemainder_ = 0;
  RtlZeroMemory(fifo_, sizeof(fifo_));
}

ULONG IsoPacketSizer::Clamp(ULONG frames) const { return frames < maxFrames_ ? frames : maxFrames_; }

// Carries the fractional frames from packet to packet. At 44100 with 1000 packets a second the
// fraction is 100: nine packets get Whole(), and the tenth, where the remainder reaches 1000, gets
// one frame more.
ULONG IsoPacketSizer::Accumulated() {
  packetRemainder_ += feedbackFraction_;
  if (packetRemainder_ >= packetsPerSecond_) {
    packetRemainder_ -= packetsPerSecond_;
    return Whole() + 1;
  }
  return Whole();
}

// Stores a received packet's size for output to repeat, and keeps a running sum over the newest
// kIsoFifoWindow sizes. The caller holds timingLock_, as Compute reads the same FIFO.
void IsoPacketSizer::PushInputPacket(ULONG frames) {
  if (frames > 0xFFFF) frames = 0xFFFF;
  ULONG w = written_;
  if (windowCount_ == kIsoFifoWindow) {
    // The size leaving the window is subtracted before the new one is stored, because both may use
    // the same FIFO entry. The window must not be longer than the FIFO.
    windowSum_ -= fifo_[(w - kIsoFifoWindow) % kIsoFifoEntries];
  } else {
    ++windowCount_;
  }
  windowSum_ += frames;
  fifo_[w % kIsoFifoEntries] = static_cast<USHORT>(frames);
  written_ = w + 1;
  // If the reader falls a whole FIFO behind, it is moved forward and the oldest unread sizes are
  // lost.
  if (written_ - read_ > kIsoFifoEntries) read_ = written_ - kIsoFifoEntries;
  // The estimate waits for 4 packets at full speed or 32 at high speed. For example, 32 packets
  // holding 192 frames at 8000 packets a second give 192 * 8000 / 32 = 48000.
  if (windowCount_ >= 4 * (highSpeed_ ? 8 : 1)) {
    estimate_ = static_cast<ULONG>(ULONGLONG(windowSum_) * packetsPerSecond_ / windowCount_);
    inputFraction_ = estimate_ % packetsPerSecond_;
  }
}

// Gives the length of silence that stands in for a lost input packet, using the input fraction so
// that the frame count keeps pace with the device.
ULONG IsoPacketSizer::NextSilenceFrames() {
  ULONG frames = Whole();
  inputRemainder_ += inputFraction_;
  if (inputRemainder_ >= packetsPerSecond_) {
    inputRemainder_ -= packetsPerSecond_;
    ++frames;
  }
  return Clamp(frames);
}

ULONG IsoPacketSizer::Compute(BOOLEAN useFifo, USHORT* sizes, ULONG packets) {
  const ULONG whole = Whole();
  // A size from the FIFO outside whole +-2 is taken as whole, at either speed.
  auto fromFifo = [&]() -> ULONG {
    ULONG v = fifo_[read_ % kIsoFifoEntries];
    // The entry is consumed even when its size is then rejected, which keeps the reader in step
    // with the writer.
    ++read_;
    if (v == 0 || v + 2 < whole || v > whole + 2) return whole;
    return v;
  };
  ULONG total = 0;
  if (!highSpeed_) {
    for (ULONG k = 0; k < packets; ++k) {
      // At full speed each packet chooses its own source: a received size if one is unread,
      // otherwise the feedback rate.
      ULONG v = useFifo && Unread() > 0 ? fromFifo() : Accumulated();
      // The total adds the clamped sizes, so it matches what the packets really carry.
      sizes[k] = static_cast<USHORT>(Clamp(v));
      total += sizes[k];
    }
    return total;
  }
  for (ULONG g = 0; g < packets; g += 8) {
    // At high speed the source is chosen for eight packets at once: with fewer than eight sizes
    // unread, the whole group follows the feedback rate rather than mixing the two.
    const BOOLEAN fifo = useFifo && Unread() >= 8;
    for (ULONG k = g; k < g + 8 && k < packets; ++k) {
      ULONG v = fifo ? fromFifo() : Accumulated();
      sizes[k] = static_cast<USHORT>(Clamp(v));
      total += sizes[k];
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// Engine

IsoStreamEngine::IsoStreamEngine(UsbTransport& transport) : transport_(transport) {
  KeInitializeSpinLock(&timingLock_);
  KeInitializeEvent(&completionEvent_, NotificationEvent, FALSE);
}

IsoStreamEngine::~IsoStreamEngine() {
  if (ReadAcquire(&streaming_) != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) StopIsoStream();
}

IsoStreamEngine::PipeState* IsoStreamEngine::StateOf(const UsbPipe* pipe) {
  for (ULONG i = 0; i < stateCount_; ++i) {
    if (states_[i].pipe == pipe) return &states_[i];
  }
  return nullptr;
}

LONG IsoStreamEngine::PipeInFlight(UCHAR endpointAddress) const {
  UsbPipe* pipe = transport_.FindPipe(endpointAddress);
  return pipe == nullptr ? 0 : pipe->inFlight;
}

ULONG IsoStreamEngine::CurrentFrame() {
  ULONG frame = 0;
  transport_.GetCurrentFrame(&frame);
  return frame;
}

// Allocates a transfer with its IRP and a URB large enough for the maximum packet count, so both
// can be reused for every later send. The caller still has to put it in its slot and raise the
// pipe's in-flight count; until then it can be released with FreeTransfer alone.
IsoTransfer* IsoStreamEngine::NewTransfer(PipeState* ps, ULONG slot, ULONG startFrame, BOOLEAN first) {
  auto* t = static_cast<IsoTransfer*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IsoTransfer), kTagTransfer));
  if (t == nullptr) return nullptr;
  // Zeroing first lets FreeTransfer tell which parts exist when a later allocation fails.
  RtlZeroMemory(t, sizeof(*t));
  const ULONG urbSize = GET_ISO_URB_SIZE(kIsoMaxUrbPackets);
  t->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbSize, kTagUrb));
  PDEVICE_OBJECT lower = transport_.LowerDevice();
  t->irp = lower == nullptr ? nullptr : IoAllocateIrp(lower->StackSize, FALSE);
  if (t->urb == nullptr || t->irp == nullptr) {
    FreeTransfer(t);
    return nullptr;
  }
  t->engine = this;
  t->state = ps;
  t->pipe = ps->pipe;
  t->slot = slot;
  t->startFrame = startFrame;
  t->first = first;
  t->feedback = ps == feedback_;
  t->buffer = ps->pipe->dataBuffers[slot];
  t->bufferSize = ps->pipe->dataBufferSize;
  return t;
}

void IsoStreamEngine::FreeTransfer(IsoTransfer* t) {
  if (t->irp != nullptr) IoFreeIrp(t->irp);
  if (t->urb != nullptr) ExFreePoolWithTag(t->urb, kTagUrb);
  ExFreePoolWithTag(t, kTagTransfer);
}

BOOLEAN IsoStreamEngine::FeedbackStreamingOn() const {
  // The IN data pipe is active and has delivered packets.
  return clockSource_ != nullptr && USB_ENDPOINT_DIRECTION_IN(clockSource_->endpointAddress) && inDelivered_;
}

// Draws the next packet sizes from the sizer. Each call moves the sizer's remainder or FIFO
// position on, so call it once per output transfer to be sent. The packet count has to fit
// packetFrames, which has kIsoMaxUrbPackets entries.
void IsoStreamEngine::ComputePacketSizes(IsoTransfer* t, PipeState*) {
  const ULONG packets = msPerTransfer_ * transport_.Stream().packetsPerMs;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
  t->frames = sizer_.Compute(FeedbackStreamingOn(), t->packetFrames, packets);
  KeReleaseInStackQueuedSpinLock(&h);
  t->packetCount = packets;
}

void IsoStreamEngine::BuildTransfer(IsoTransfer* t, PIO_COMPLETION_ROUTINE routine) {
  auto* ps = static_cast<PipeState*>(t->state);
  UsbPipe* pipe = t->pipe;
  const bool in = USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) != 0;
  auto& u = t->urb->UrbIsochronousTransfer;
  // The URB is reused, so the status and packet lengths of its last trip are wiped first.
  RtlZeroMemory(t->urb, GET_ISO_URB_SIZE(kIsoMaxUrbPackets));
  ULONG packets = t->feedback ? feedbackPackets_ : msPerTransfer_ * transport_.Stream().packetsPerMs;
  if (packets > kIsoMaxUrbPackets) packets = kIsoMaxUrbPackets;
  u.Hdr.Length = GET_ISO_URB_SIZE(packets);
  u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  u.PipeHandle = pipe->handle;
  u.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
  if (t->startFrame == kIsoAsap) {
    u.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  } else {
    u.StartFrame = t->startFrame;
  }
  u.NumberOfPackets = packets;
  u.TransferBuffer = t->buffer;
  if (in) {
    for (ULONG k = 0; k < packets; ++k) {
      // Each input packet gets a full maximumPacketSize at a fixed stride, since the device
      // decides how much it sends. ProcessInPackets later closes the gaps.
      u.IsoPacket[k].Offset = k * pipe->maximumPacketSize;
      u.IsoPacket[k].Length = pipe->maximumPacketSize;
    }
    u.TransferBufferLength = packets * pipe->maximumPacketSize;
    t->packetCount = packets;
  } else {
    ULONG offset = 0;
    for (ULONG k = 0; k < t->packetCount && k < packets; ++k) {
      // Output packets lie end to end. With 4-byte frames and sizes 44 and 45, the lengths are 176
      // and 180 and the second packet starts at offset 176.
      u.IsoPacket[k].Offset = offset;
      u.IsoPacket[k].Length = t->packetFrames[k] * ps->frameBytes;
      offset += u.IsoPacket[k].Length;
    }
    u.TransferBufferLength = offset;
    if (t->first || callbacks_.fillOutput == nullptr) {
      RtlZeroMemory(t->buffer, offset);
    } else {
      // The callback receives both this transfer's start frame and slotStart, the slot's following
      // one. Callers must therefore set startFrame, slotStart and the packet sizes before
      // building.
      callbacks_.fillOutput(callbacks_.context, t->startFrame, t->frames, ps->channelOffset, t->buffer,
                            ps->slotStart[t->slot], t->packetFrames, t->packetCount);
    }
  }
  // IoReuseIrp reinitializes the IRP, so it has to come before the stack location and completion
  // routine are set.
  IoReuseIrp(t->irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = t->urb;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  // The routine is asked for on success, error and cancel alike, because it alone resends or frees
  // a transfer that was sent.
  IoSetCompletionRoutine(t->irp, routine, t, TRUE, TRUE, TRUE);
}

// Sends a built transfer; its completion routine owns it from here on.
// Without the remove lock (the device is leaving) it is not sent:
// STATUS_DELETE_PENDING, and the caller drops it.
NTSTATUS IsoStreamEngine::Submit(IsoTransfer* t) {
  // The lock is taken with the IRP as its tag, and the completion routine releases it with the
  // same IRP.
  if (!transport_.AcquireRemoveLock(t->irp)) return STATUS_DELETE_PENDING;
  t->inCall = TRUE;
  // The completion may run before this call returns and may free t, so t is not touched
  // afterwards. A failure on the bus reaches the completion routine, not this return value.
  transport_.SubmitIrp(t->irp);
  return STATUS_PENDING;
}

void IsoStreamEngine::ReleaseInFlight(PipeState* ps) {
  // The last transfer to leave sets the event that StopPipe waits for.
  if (InterlockedDecrement(&ps->pipe->inFlight) == 0) KeSetEvent(&ps->pipe->idleEvent, IO_NO_INCREMENT, FALSE);
}

static void RaiseInFlight(UsbPipe* pipe) {
  // Called before Submit: a transfer that completes at once must find itself already counted.
  if (InterlockedIncrement(&pipe->inFlight) == 1) KeClearEvent(&pipe->idleEvent);
}

// Ends a transfer's life: empties its slot, frees it and lowers the in-flight count. Used both by
// completions and for transfers that Submit refused.
void IsoStreamEngine::DropTransfer(IsoTransfer* t, PipeState* ps) {
  KIRQL old;
  // The AtDpcLevel lock calls below require DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The thread running a cancel pass already holds the lock; every other
  // thread takes it, trying first.
  const bool take = ReadPointerAcquire(&cancelThread_) != KeGetCurrentThread();
  // IoCancelIrp can complete a transfer inside StopPipe's own call. Taking the lock again on that
  // thread would deadlock, as it is not recursive.
  if (take && !ExTryAcquireSpinLockExclusiveAtDpcLevel(&pipeLock_)) ExAcquireSpinLockExclusiveAtDpcLevel(&pipeLock_);
  if (ps->slots[t->slot] == t) ps->slots[t->slot] = nullptr;
  if (take) ExReleaseSpinLockExclusiveFromDpcLevel(&pipeLock_);
  FreeTransfer(t);
  // Counted down after the free, so that when the pipe reports idle no dropped transfer still
  // holds memory or a slot.
  ReleaseInFlight(ps);
  KeLowerIrql(old);
}

// Asks the owner to stop, once per start however many completions call it. A completion does not
// stop the stream itself, because stopping waits for transfers that include its own.
void IsoStreamEngine::RequestStop() {
  if (InterlockedExchange(&stopRequested_, 1) != 0) return;
  if (callbacks_.stop != nullptr) callbacks_.stop(callbacks_.context);
}

// Looks for a failure in the IRP first, then in the URB and, if asked, in the first packet. A
// cancelled USBD status does not replace the IRP's own status.
NTSTATUS IsoStreamEngine::TransferStatus(PIRP irp, IsoTransfer* t, BOOLEAN packetToo) const {
  NTSTATUS status = irp->IoStatus.Status;
  if (!NT_SUCCESS(status)) return status;
  USBD_STATUS u = t->urb->UrbHeader.Status;
  if (!USBD_SUCCESS(u) && u != USBD_STATUS_CANCELED) return static_cast<NTSTATUS>(u);
  if (packetToo && t->urb->UrbIsochronousTransfer.NumberOfPackets > 0) {
    USBD_STATUS p = t->urb->UrbIsochronousTransfer.IsoPacket[0].Status;
    if (!USBD_SUCCESS(p) && p != USBD_STATUS_CANCELED) return static_cast<NTSTATUS>(p);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Start and stop

NTSTATUS IsoStreamEngine::StartIsoStream() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  if (ReadAcquire(&streaming_) != 0) return STATUS_SUCCESS;
  UsbStreamParameters& sp = transport_.Stream();
  {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
    sizer_.Reset(sp.highSpeed, sp.packetsPerSecond, sampleRate_);
    KeReleaseInStackQueuedSpinLock(&h);
  }
  feedbackRate_ = sampleRate_;
  estimatedRate_ = 0;
  firstFrame_ = 0;
  firstFrameKnown_ = FALSE;
  // The extremes make the first completed transfer set both values.
  minLead_ = 0x7FFFFFFF;
  maxLead_ = -0x7FFFFFFF;
  framePosition_ = 0;
  errorBits_ = 0;
  inDelivered_ = FALSE;
  feedbackValid_ = 0;
  stopRequested_ = 0;

  // The isochronous pipes of the selected alternates, with their channel
  // offsets per direction.
  stateCount_ = 0;
  feedback_ = nullptr;
  clockSource_ = nullptr;
  clockState_ = nullptr;
  // Running totals, index 0 for output and 1 for input: a second output pipe after one with 2
  // channels gets channelOffset 2.
  ULONG channels[2] = {0, 0};
  ULONG dataPipes[2] = {0, 0};
  ULONG maxFrames = 0xFFFF;
  PipeState* lastIn = nullptr;
  PipeState* lastOut = nullptr;
  for (ULONG i = 0; i < transport_.PipeCount() && stateCount_ < kUsbMaxPipes; ++i) {
    UsbPipe* pipe = transport_.Pipe(i);
    if (pipe->type != UsbdPipeTypeIsochronous || (!pipe->active && !pipe->feedback)) continue;
    // One feedback pipe per stream: the first; any further one stays idle.
    if (pipe->feedback && feedback_ != nullptr) continue;
    PipeState& ps = states_[stateCount_];
    RtlZeroMemory(&ps, sizeof(ps));
    ps.pipe = pipe;
    pipe->inFlight = 0;
    // With nothing in flight the pipe counts as idle, so stopping it before it has sent anything
    // does not wait.
    KeSetEvent(&pipe->idleEvent, IO_NO_INCREMENT, FALSE);
    if (pipe->feedback) {
      feedback_ = &ps;
      ++stateCount_;
      continue;
    }
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) != 0;
    ps.frameBytes = ULONG(pipe->format.subframeSize) * pipe->format.channels;
    // stateCount_ is not advanced here, so the next pipe reuses this entry. The skip also keeps
    // frameBytes nonzero wherever a data pipe's lengths are divided by it.
    if (ps.frameBytes == 0 || pipe->maximumPacketSize < ps.frameBytes) continue;  // carries no audio frames
    if (layoutKnown_) {
      // The callbacks read and write frames of the model's layout: a pipe
      // whose frames differ would have them run past its buffers.
      const ULONG index = dataPipes[in ? 1 : 0]++;
      const ULONG count = in ? layout_.inCount : layout_.outCount;
      // A pipe beyond those in the layout expects 0 bytes, which cannot equal its nonzero
      // frameBytes, so it is refused as well.
      const ULONG expected = index < count ? (in ? layout_.inBytes : layout_.outBytes)[index] : 0;
      if (expected != ps.frameBytes) {
        DbgPrint("IsoStreamEngine: %s pipe 0x%02X carries %u channels of %u bytes, the device model %u bytes a frame\n",
                 in ? "input" : "output", pipe->endpointAddress, ULONG(pipe->format.channels),
                 ULONG(pipe->format.subframeSize), expected);
        stateCount_ = 0;
        feedback_ = nullptr;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
      }
    }
    ps.channelOffset = channels[in ? 1 : 0];
    channels[in ? 1 : 0] += pipe->format.channels;
    // The pipe with the least room limits all of them: 200-byte packets of 6-byte frames hold 33
    // frames.
    ULONG fit = pipe->maximumPacketSize / ps.frameBytes;
    if (fit < maxFrames) maxFrames = fit;
    if (!in) {
      for (PUCHAR buffer : pipe->dataBuffers) {
        if (buffer != nullptr) RtlZeroMemory(buffer, pipe->dataBufferSize);
      }
    }
    (in ? lastIn : lastOut) = &ps;
    ++stateCount_;
  }
  for (ULONG i = 0; i < stateCount_; ++i) transport_.ResetPipe(states_[i].pipe);

  // A feedback pipe is mandatory; without one the stream does not start.
  if (transport_.InterfaceCount() == 0 || feedback_ == nullptr) return STATUS_INVALID_PARAMETER;
  // A feedback transfer spans one frame: at high speed as many packets as
  // the endpoint's interval puts in 8 microframes.
  {
    const UCHAR interval = feedback_->pipe->interval;
    // At high speed interval 1 gives a span of 1 microframe and 8 packets, interval 3 a span of 4
    // and 2 packets, and 4 or more a single packet. Full speed uses one packet.
    const ULONG span = sp.highSpeed ? 1u << ((interval < 1 ? 1 : interval > 4 ? 4 : interval) - 1) : 8;
    feedbackPackets_ = span < 8 ? 8 / span : 1;
  }
  // badFeedbackCount_ still holds the previous run's count here, so it is tested before it is
  // cleared.
  if (badFeedbackCount_ > kBadFeedbackReset) restartCount_ = 0;
  badFeedbackCount_ = 0;

  // The last input pipe found paces the stream, or the last output pipe when there is no input.
  // Its completions drive the period callback.
  clockState_ = lastIn != nullptr ? lastIn : lastOut;
  if (clockState_ == nullptr) return STATUS_UNSUCCESSFUL;
  clockSource_ = clockState_->pipe;

  // Sizing: 1 ms transfers by default, as many as the device setting asks.
  const ULONG frames1ms = sampleRate_ / 1000;
  msPerTransfer_ = periodUnit_;
  // A transfer cannot span more milliseconds than its packets cover: 64 packets at 8 per
  // millisecond allow 8 ms.
  const ULONG maxMs = sp.urbPackets / (sp.packetsPerMs == 0 ? 1 : sp.packetsPerMs);
  if (msPerTransfer_ > maxMs) msPerTransfer_ = maxMs == 0 ? 1 : maxMs;
  transfersInFlight_ = TransfersInFlightFor(deviceSetting_, msPerTransfer_);
  // At least two transfers are wanted, so that one is still queued while the other completes.
  // Shorter transfers are tried, down to 1 ms.
  while (transfersInFlight_ < 2 && msPerTransfer_ > 1) {
    msPerTransfer_ /= 2;
    transfersInFlight_ = TransfersInFlightFor(deviceSetting_, msPerTransfer_);
  }
  // A nominal figure passed to the period callback: 44100 Hz with 2 ms transfers gives 88. The
  // real packet sizes come from the sizer.
  framesPerTransfer_ = frames1ms * msPerTransfer_;
  // Packets never exceed wMaxPacketSize of any data pipe, nor their share of
  // a slot's buffer.
  const ULONG packets = msPerTransfer_ * sp.packetsPerMs;
  for (ULONG i = 0; i < stateCount_; ++i) {
    PipeState& ps = states_[i];
    if (&ps == feedback_ || ps.frameBytes == 0) continue;
    // A slot's buffer must hold all packets at their largest: 4096 bytes with 8 packets of 6-byte
    // frames allow 85 frames a packet.
    ULONG fit = ps.pipe->dataBufferSize / (packets * ps.frameBytes);
    if (fit < maxFrames) maxFrames = fit;
  }
  {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
    sizer_.SetMaxPacketFrames(maxFrames);
    KeReleaseInStackQueuedSpinLock(&h);
  }

  // Build everything before anything goes down.
  IsoTransfer* feedback[kIsoFeedbackTransfers] = {};
  IsoTransfer* data[kIsoMaxSlots] = {};
  bool failed = false;
  for (ULONG k = 0; k < kIsoFeedbackTransfers && !failed; ++k) {
    feedback[k] = NewTransfer(feedback_, k, kIsoAsap, FALSE);
    failed = feedback[k] == nullptr;
  }
  ULONG start = CurrentFrame() + kStartDelayFrames;
  // Frames until a slot's turn comes round again. Four transfers of 2 ms start at S, S+2, S+4 and
  // S+6, and slot 0 is next due at S+8.
  const ULONG round = transfersInFlight_ * msPerTransfer_;
  for (ULONG k = 0; k < transfersInFlight_ && !failed; ++k) {
    data[k] = NewTransfer(clockState_, k, start, TRUE);
    if (data[k] == nullptr) {
      failed = true;
      break;
    }
    data[k]->sequence = 0;
    // slotStart holds the slot's next start, not that of the transfer about to be sent.
    clockState_->slotStart[k] = start + round;
    // Input transfers ask for full packets and need no sizes; an output clock pipe does.
    if (!USB_ENDPOINT_DIRECTION_IN(clockSource_->endpointAddress)) ComputePacketSizes(data[k], clockState_);
    start += msPerTransfer_;
  }
  if (failed) {
    for (IsoTransfer* t : feedback) {
      if (t != nullptr) FreeTransfer(t);
    }
    for (IsoTransfer* t : data) {
      if (t != nullptr) FreeTransfer(t);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // Set before the first transfer is sent, since a completion that finds it 0 drops its transfer.
  InterlockedExchange(&streaming_, 1);
  sp.streaming = TRUE;
  for (ULONG k = 0; k < kIsoFeedbackTransfers; ++k) {
    IsoTransfer* t = feedback[k];
    // The slot is filled before sending so that a cancel pass can find the transfer.
    feedback_->slots[k] = t;
    feedback_->slotStart[k] = kIsoAsap;
    t->packetCount = feedbackPackets_;
    BuildTransfer(t, &IsoStreamEngine::FeedbackPipeCompleteThunk);
    RaiseInFlight(feedback_->pipe);
    // A transfer that was not sent gets no completion, so it is dropped here; otherwise the
    // in-flight count would not return to zero.
    if (!NT_SUCCESS(Submit(t))) DropTransfer(t, feedback_);
  }
  for (ULONG k = 0; k < transfersInFlight_; ++k) {
    IsoTransfer* t = data[k];
    clockState_->slots[k] = t;
    // IsoInComplete serves the clock pipe in either direction; the other data pipes use
    // IsoOutComplete.
    BuildTransfer(t, &IsoStreamEngine::IsoInCompleteThunk);
    RaiseInFlight(clockSource_);
    if (!NT_SUCCESS(Submit(t))) DropTransfer(t, clockState_);
  }
  return STATUS_SUCCESS;
}

void IsoStreamEngine::StopPipe(PipeState* ps) {
  UsbPipe* pipe = ps->pipe;
  // Holding the lock through the pass keeps completions on other processors from freeing a
  // transfer between reading its slot and cancelling it.
  KIRQL old = ExAcquireSpinLockExclusive(&pipeLock_);
  InterlockedExchangePointer(&cancelThread_, KeGetCurrentThread());
  for (ULONG k = 0; k < kIsoMaxSlots; ++k) {
    IsoTransfer* t = ps->slots[k];
    if (t != nullptr) IoCancelIrp(t->irp);  // may complete and drop it here
  }
  InterlockedExchangePointer(&cancelThread_, nullptr);
  ExReleaseSpinLockExclusive(&pipeLock_, old);
  if (ps == feedback_ && KeGetCurrentIrql() == PASSIVE_LEVEL) transport_.ResetPipe(pipe);
  NTSTATUS wait;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in units of 100 ns: 5000 ms is -50,000,000.
    timeout.QuadPart = -10000LL * kStopWaitMs;
    wait = KeWaitForSingleObject(&pipe->idleEvent, Executive, KernelMode, FALSE, &timeout);
  } else {
    // Above PASSIVE_LEVEL the thread may not block, so the event is only polled.
    wait = KeReadStateEvent(&pipe->idleEvent) != 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  if (wait != STATUS_SUCCESS) return;  // transfers still out: leave them
  for (ULONG k = 0; k < kIsoMaxSlots; ++k) {
    if (ps->slots[k] != nullptr) {
      FreeTransfer(ps->slots[k]);
      ps->slots[k] = nullptr;
    }
  }
}

void IsoStreamEngine::StopIsoStream() {
  // Cleared before any cancel, so that completions arriving from here on drop their transfers
  // instead of resending them.
  InterlockedExchange(&streaming_, 0);
  transport_.Stream().streaming = FALSE;
  // The clock pipe goes first because its completions can still launch transfers on the other
  // pipes. Feedback goes last.
  if (clockState_ != nullptr) StopPipe(clockState_);
  for (ULONG i = 0; i < stateCount_; ++i) {
    PipeState* ps = &states_[i];
    if (ps == clockState_ || ps == feedback_) continue;
    StopPipe(ps);
  }
  if (feedback_ != nullptr && transport_.InterfaceCount() > 0) StopPipe(feedback_);
}

NTSTATUS IsoStreamEngine::SetDeviceRate(ULONG rate) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = STATUS_SUCCESS;
  if (transport_.ClockSourceId() != 0 && !transport_.ClockSourceFixed()) {
    // The rate travels as four little-endian bytes: 48000, or 0xBB80, is sent as 80 BB 00 00.
    UCHAR bytes[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
    ULONG length = sizeof(bytes);
    status = transport_.ClassRequest(FALSE, 0x01, 0x0100, USHORT(transport_.ClockSourceId()) << 8, bytes, &length);
    if (!NT_SUCCESS(status)) return status;
  }
  if (transport_.ClockSelectorId() != 0) {
    UCHAR pin = 0;
    ULONG length = 1;
    status = transport_.ClassRequest(FALSE, 0x01, 0x0100, USHORT(transport_.ClockSelectorId()) << 8, &pin, &length);
    if (!NT_SUCCESS(status)) return status;
  }
  // Reached only when the requests made have succeeded, so a failure leaves the old rate in force.
  // The sizer takes the new rate at the next StartIsoStream.
  sampleRate_ = rate;
  feedbackRate_ = rate;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Completions

NTSTATUS IsoStreamEngine::FeedbackPipeCompleteThunk(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // The context carries everything needed. The IRP was allocated with just the lower device's
  // stack size, so it has no stack location of this driver to supply a device object.
  auto* t = static_cast<IsoTransfer*>(context);
  return t->engine->FeedbackPipeComplete(irp, t);
}

NTSTATUS IsoStreamEngine::IsoInCompleteThunk(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<IsoTransfer*>(context);
  return t->engine->IsoInComplete(irp, t);
}

NTSTATUS IsoStreamEngine::IsoOutCompleteThunk(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<IsoTransfer*>(context);
  return t->engine->IsoOutComplete(irp, t);
}

// Reads the feedback value, passes it to the sizer and sends the transfer again. Repeated failure
// leads to a stop request, up to a limit on restarts.
NTSTATUS IsoStreamEngine::FeedbackPipeComplete(PIRP irp, IsoTransfer* t) {
  auto* ps = static_cast<PipeState*>(t->state);
  transport_.ReleaseRemoveLock(irp);
  t->inCall = FALSE;
  InterlockedIncrement(&ps->nextSlot);
  auto& u = t->urb->UrbIsochronousTransfer;
  NTSTATUS status = TransferStatus(irp, t, FALSE);
  // The newest packet with an accepted value counts; without one, a failed
  // packet's status is the transfer's.
  ULONG rate = 0, fraction = 0;
  bool accepted = false;
  if (NT_SUCCESS(status)) {
    NTSTATUS packetStatus = STATUS_SUCCESS;
    const ULONG packets = u.NumberOfPackets <= feedbackPackets_ ? u.NumberOfPackets : feedbackPackets_;
    for (ULONG k = 0; k < packets; ++k) {
      const USBD_ISO_PACKET_DESCRIPTOR& d = u.IsoPacket[k];
      if (!USBD_SUCCESS(d.Status) && d.Status != USBD_STATUS_CANCELED) {
        packetStatus = static_cast<NTSTATUS>(d.Status);
        continue;
      }
      // Written as a subtraction so that a large offset plus length cannot wrap past the check.
      if (d.Offset > t->bufferSize || d.Length > t->bufferSize - d.Offset) continue;
      ULONG r = 0, f = 0;
      if (ParseFeedbackValue(t->buffer + d.Offset, d.Length, transport_.Stream().highSpeed, sampleRate_, &r, &f)) {
        accepted = true;
        rate = r;
        fraction = f;
      }
    }
    if (!accepted && !NT_SUCCESS(packetStatus)) status = packetStatus;
  }
  ULONG next = kIsoAsap;
  if (accepted) {
    badFeedbackCount_ = 0;
    restartCount_ = 0;
    feedbackValid_ = 1;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
    sizer_.SetFeedback(rate, fraction);
    KeReleaseInStackQueuedSpinLock(&h);
    feedbackRate_ = rate;
    // The two feedback transfers take turns frame by frame.
    ULONG last = t->startFrame != kIsoAsap ? t->startFrame : u.StartFrame;
    // A transfer sent as soon as possible learns its frame from the URB. Transfers at frames F and
    // F+1 are next due at F+2 and F+3.
    next = last + kIsoFeedbackTransfers;
  } else if (ReadAcquire(&streaming_) != 0 && !IsFeedbackStopStatus(status)) {
    LONG bad = InterlockedIncrement(&badFeedbackCount_);
    // Feedback counts as lost after more than 10 bad results in a row when this one is a failure,
    // or when a bad result lies more than 10 frames past the first data frame.
    const bool lost = (!NT_SUCCESS(status) && bad > kFeedbackFailuresInRow) ||
                      (firstFrameKnown_ && static_cast<LONG>(u.StartFrame - firstFrame_) > kFeedbackLostFrames);
    // A transfer with a fixed start frame followed an accepted value, so one bad result after a
    // good one is not enough. It goes out again as soon as possible, and only then can the loss be
    // declared.
    if (t->startFrame == kIsoAsap && lost) {
      feedbackValid_ = 0;
      if (stopRequested_ == 0) {
        if (restartCount_ < static_cast<LONG>(kIsoMaxRestarts)) {
          InterlockedIncrement(&restartCount_);
          RequestStop();
        } else {
          // With the restarts used up, no stop is requested for lost feedback and the stream runs
          // on. An accepted value sets the count back to 0.
          restartCount_ = kIsoMaxRestarts + 1;
        }
      }
    }
  }
  if (ReadAcquire(&streaming_) != 0 && !IsFeedbackStopStatus(status)) {
    t->startFrame = next;
    ps->slotStart[t->slot] = next;
    BuildTransfer(t, &IsoStreamEngine::FeedbackPipeCompleteThunk);
    // This status keeps the I/O manager away from an IRP that is already on its way again or,
    // below, already freed.
    if (NT_SUCCESS(Submit(t))) return STATUS_MORE_PROCESSING_REQUIRED;
  }
  DropTransfer(t, ps);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void IsoStreamEngine::UpdateTiming(IsoTransfer* t) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
  // Keeps the start frame of the first data transfer handled since the start; the feedback
  // completion measures its grace period from it.
  if (!firstFrameKnown_) {
    firstFrame_ = t->urb->UrbIsochronousTransfer.StartFrame;
    firstFrameKnown_ = TRUE;
  }
  KeReleaseInStackQueuedSpinLock(&h);
}

// Packs the received packets into one continuous run of frames at the start of the buffer, puts
// silence where a packet is missing, and hands the result to the period callback.
void IsoStreamEngine::ProcessInPackets(IsoTransfer* t, PipeState* ps) {
  auto& u = t->urb->UrbIsochronousTransfer;
  const ULONG frameBytes = ps->frameBytes;
  const ULONG maxPacket = ps->pipe->maximumPacketSize;
  ULONG packets = u.NumberOfPackets <= kIsoMaxUrbPackets ? u.NumberOfPackets : kIsoMaxUrbPackets;
  ULONG write = 0;
  ULONG frames = 0;
  ULONG bits = 0;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&timingLock_, &h);
  for (ULONG k = 0; k < packets; ++k) {
    const USBD_ISO_PACKET_DESCRIPTOR& d = u.IsoPacket[k];
    ULONG offset = k * maxPacket;  // where this engine asked the packet to go
    ULONG length = d.Length;
    // A packet that failed, lies elsewhere than requested or would run past the buffer is treated
    // as empty. Only a failed status is reported as an input error.
    if (!USBD_SUCCESS(d.Status) || d.Offset != offset || length > maxPacket || offset + length > t->bufferSize) {
      if (!USBD_SUCCESS(d.Status)) bits |= kIsoErrorInputPacket;
      length = 0;
    }
    // Drops a trailing partial frame: 200 bytes of 6-byte frames become 198.
    length -= length % frameBytes;
    ULONG n;
    if (length == 0) {
      n = sizer_.NextSilenceFrames();
      if (n * frameBytes > maxPacket) n = maxPacket / frameBytes;
      // Each packet adds at most maxPacket bytes, so write cannot pass this packet's offset, and
      // silence does not overwrite data still to be moved.
      RtlZeroMemory(t->buffer + write, n * frameBytes);
    } else {
      n = length / frameBytes;
      // The ranges may overlap when earlier packets were only slightly short, hence a move rather
      // than a copy.
      if (write != offset) RtlMoveMemory(t->buffer + write, t->buffer + offset, length);
    }
    write += n * frameBytes;
    frames += n;
    // Silence is recorded too, so that output sized from the FIFO keeps matching the input frame
    // for frame.
    sizer_.PushInputPacket(n);
  }
  estimatedRate_ = sizer_.EstimatedRate();
  inDelivered_ = TRUE;
  KeReleaseInStackQueuedSpinLock(&h);
  framePosition_ = framePosition_ + frames;
  newestFrames_ = frames;
  if (bits != 0) InterlockedOr(&errorBits_, static_cast<LONG>(bits));
  // Read and cleared in one step, so each error bit is reported by a single period, including bits
  // set by output completions.
  ULONG status = static_cast<ULONG>(InterlockedExchange(&errorBits_, 0));
  if (callbacks_.period != nullptr) {
    callbacks_.period(callbacks_.context, u.StartFrame, frames, ps->channelOffset, t->buffer, status, frames,
                      transfersInFlight_ * framesPerTransfer_);
  }
}

void IsoStreamEngine::ProcessOutPackets(IsoTransfer* t, PipeState* ps) {
  auto& u = t->urb->UrbIsochronousTransfer;
  ULONG packets = u.NumberOfPackets <= kIsoMaxUrbPackets ? u.NumberOfPackets : kIsoMaxUrbPackets;
  ULONG frames = 0;
  for (ULONG k = 0; k < packets; ++k) {
    if (!USBD_SUCCESS(u.IsoPacket[k].Status)) {
      InterlockedOr(&errorBits_, static_cast<LONG>(kIsoErrorOutputPacket));
      continue;
    }
    // Failed packets are left out of the frame count and reported through errorBits_.
    frames += u.IsoPacket[k].Length / ps->frameBytes;
  }
  if (ps == clockState_) {
    // The first transfer of an output clock pipe held only silence, so it neither moves the
    // position nor reports a period.
    if (ReadAcquire(&streaming_) != 0 && !t->first) {
      framePosition_ = framePosition_ + frames;
      ULONG status = static_cast<ULONG>(InterlockedExchange(&errorBits_, 0));
      if (callbacks_.period != nullptr) {
        callbacks_.period(callbacks_.context, u.StartFrame, frames, ps->channelOffset, nullptr, status, frames,
                          transfersInFlight_ * framesPerTransfer_);
      }
    }
  } else if (callbacks_.transferDone != nullptr) {
    callbacks_.transferDone(callbacks_.context, t->startFrame, frames, ps->channelOffset, t->buffer);
  }
}

NTSTATUS IsoStreamEngine::IsoInComplete(PIRP irp, IsoTransfer* t) {
  auto* ps = static_cast<PipeState*>(t->state);
  transport_.ReleaseRemoveLock(irp);
  t->inCall = FALSE;
  InterlockedIncrement(&ps->nextSlot);
  transport_.SignalIsoDataCompletion();
  const bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->endpointAddress) != 0;
  const NTSTATUS status = TransferStatus(irp, t, FALSE);
  // Other failures go on to the packet handling, where each packet's own status decides what it
  // yields.
  if (in ? IsDataInStopStatus(status) : IsStopStatus(status)) {
    DropTransfer(t, ps);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (in) {
    ProcessInPackets(t, ps);
  } else {
    ProcessOutPackets(t, ps);
  }
  UpdateTiming(t);
  const ULONG round = transfersInFlight_ * msPerTransfer_;
  const ULONG next = ps->slotStart[t->slot];
  // The signed difference stays right when the frame counter wraps. With the next start at 1005
  // and the bus at 1003 the lead is 2 and the slot goes on; at 1004 it is 1 and the slot ends.
  const LONG lead = static_cast<LONG>(next - CurrentFrame());
  if (lead < minLead_) minLead_ = lead;
  if (lead > maxLead_) maxLead_ = lead;
  if (ReadAcquire(&streaming_) == 0 || lead < kMinLeadFrames) {
    if (ReadAcquire(&streaming_) != 0) RequestStop();  // too late to keep the slot in step with the bus
    DropTransfer(t, ps);
    KeSetEvent(&completionEvent_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (t->first) {
    // The output stream starts in step with the input stream, slot by slot.
    for (ULONG i = 0; i < stateCount_; ++i) {
      PipeState* other = &states_[i];
      if (other == ps || other == feedback_) continue;
      // The new transfer starts at the very frame for which this clock transfer is sent again
      // below, so both directions share a start frame in every slot.
      IsoTransfer* o = NewTransfer(other, t->slot, next, FALSE);
      if (o == nullptr) {
        // Output cannot run: restart the stream rather than run input alone.
        InterlockedOr(&errorBits_, static_cast<LONG>(kIsoErrorOutputPacket));
        RequestStop();
        KeSetEvent(&completionEvent_, IO_NO_INCREMENT, FALSE);
        DropTransfer(t, ps);
        return STATUS_MORE_PROCESSING_REQUIRED;
      }
      o->sequence = t->sequence;
      // One round beyond its first start, as for the clock pipe, and set before building because
      // the output callback receives it.
      other->slotStart[t->slot] = next + round;
      ComputePacketSizes(o, other);
      other->slots[t->slot] = o;
      BuildTransfer(o, &IsoStreamEngine::IsoOutCompleteThunk);
      RaiseInFlight(other->pipe);
      if (!NT_SUCCESS(Submit(o))) DropTransfer(o, other);
    }
    // Cleared before the rebuild below, so an output clock pipe now asks the callback for audio
    // instead of sending silence.
    t->first = FALSE;
  }
  t->startFrame = next;
  // Moving on by a fixed round, not from the current frame, keeps the slots evenly spaced even
  // when a completion runs late.
  ps->slotStart[t->slot] = next + round;
  ++t->sequence;
  if (!in) ComputePacketSizes(t, ps);
  BuildTransfer(t, &IsoStreamEngine::IsoInCompleteThunk);
  if (!NT_SUCCESS(Submit(t))) DropTransfer(t, ps);
  KeSetEvent(&completionEvent_, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion for the data pipes other than the clock pipe. It follows the same steps as
// IsoInComplete but launches no other transfers and leaves the lead statistics alone.
NTSTATUS IsoStreamEngine::IsoOutComplete(PIRP irp, IsoTransfer* t) {
  auto* ps = static_cast<PipeState*>(t->state);
  transport_.ReleaseRemoveLock(irp);
  t->inCall = FALSE;
  InterlockedIncrement(&ps->nextSlot);
  transport_.SignalIsoDataCompletion();
  const NTSTATUS status = TransferStatus(irp, t, FALSE);
  if (IsStopStatus(status)) {
    DropTransfer(t, ps);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ProcessOutPackets(t, ps);
  UpdateTiming(t);
  const ULONG next = ps->slotStart[t->slot];
  const LONG lead = static_cast<LONG>(next - CurrentFrame());
  // Once streaming has ended the transfer is simply dropped; if it is merely late, a stop is
  // requested too, since the slot can no longer make its frame.
  if (ReadAcquire(&streaming_) == 0 || lead < kMinLeadFrames) {
    if (ReadAcquire(&streaming_) != 0) RequestStop();
    DropTransfer(t, ps);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  t->startFrame = next;
  ps->slotStart[t->slot] = next + transfersInFlight_ * msPerTransfer_;
  ++t->sequence;
  // The sizes must be drawn before the build, which lays out the packets and asks the callback for
  // exactly this many frames.
  ComputePacketSizes(t, ps);
  BuildTransfer(t, &IsoStreamEngine::IsoOutCompleteThunk);
  if (!NT_SUCCESS(Submit(t))) DropTransfer(t, ps);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
