// The isochronous engine: keeps transfers in flight on every data pipe of the
// transport, sizes each output packet so that the host follows the device's
// clock, takes that clock from the feedback endpoint or from the sizes of the
// input packets, hands every completed transfer to the device core through
// its callback table, and stops, restarts or sets the rate on request. It
// works on the transport's pipes and is started and stopped only by the
// core, under the core's mutex (PASSIVE_LEVEL); completions run at
// DISPATCH_LEVEL on any processor.
#pragma once

#include <ntddk.h>

#include "UsbTransport.h"

constexpr ULONG kIsoMaxSlots = kUsbPipeDataBuffers;  // 15
constexpr ULONG kIsoMaxUrbPackets = 32;
constexpr ULONG kIsoFeedbackTransfers = 2;
constexpr ULONG kIsoFifoEntries = 1024;
constexpr ULONG kIsoFifoWindow = 1023;
constexpr ULONG kIsoMaxRestarts = 12;
constexpr ULONG kIsoAsap = 0xFFFFFFFF;
// Status bits for the core.
constexpr ULONG kIsoErrorInputPacket = 4;
constexpr ULONG kIsoErrorOutputPacket = 8;

// The callback table the core installs before every start. Each entry gets
// the core as context.
struct IsoCallbacks {
  PVOID context;
  // An output transfer is being built: fill `buffer` with `frames` frames for
  // the pipe's channels from `channelOffset` on; its packets carry
  // packetFrames[0..packetCount) frames each.
  void (*fillOutput)(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer,
                     ULONG slotStartFrame, const USHORT* packetFrames, ULONG packetCount);
  // An output transfer of a pipe that is not the clock source completed.
  void (*transferDone)(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer);
  // A transfer of the clock-source direction completed (inputBuffer: the
  // received frames, contiguous; null for an output clock source).
  void (*period)(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR inputBuffer,
                 ULONG errorBits, ULONG newestFrames, ULONG latency);
  // Streaming must stop (feedback lost, device error).
  void (*stop)(PVOID context);
};

// The feedback value of one packet: at full speed 3 bytes of 10.14 frames
// per 1 ms frame, at high speed 4 bytes of 16.16 frames per microframe.
// Accepted values give the rate in Hz and its fraction (in 1/packetsPerSecond
// of a frame); anything else, the other speed's length included, is not
// feedback.
BOOLEAN ParseFeedbackValue(const UCHAR* data, ULONG length, BOOLEAN highSpeed, ULONG sampleRate, ULONG* rate,
                           ULONG* fraction);

// The bytes of one audio frame on each data pipe, as the device model lays
// out its channel groups: per direction, in the order of the pipes.
struct IsoFrameLayout {
  ULONG outCount;
  ULONG inCount;
  ULONG outBytes[kUsbMaxPipes];
  ULONG inBytes[kUsbMaxPipes];
};

// The output packet sizer: the device's clock as the feedback rate, the
// running remainder, and the implicit-feedback FIFO of input packet sizes
// with the rate estimate drawn from them. Not locked; its owner guards it.
class IsoPacketSizer {
 public:
  void Reset(BOOLEAN highSpeed, ULONG packetsPerSecond, ULONG sampleRate);
  void SetFeedback(ULONG rate, ULONG fraction) {
    feedbackRate_ = rate;
    feedbackFraction_ = fraction;
  }
  // The largest packet, in frames (wMaxPacketSize and the slot's buffer).
  void SetMaxPacketFrames(ULONG frames) { maxFrames_ = frames; }
  // One input packet's frame count (for the FIFO and the estimate).
  void PushInputPacket(ULONG frames);
  // Sizes of `packets` packets (a multiple of 8 at high speed); takes sizes
  // from the FIFO when `useFifo`. Returns the frame total.
  ULONG Compute(BOOLEAN useFifo, USHORT* sizes, ULONG packets);
  // The frames of the next empty input packet's silence (the input
  // accumulator at the estimated rate).
  ULONG NextSilenceFrames();

  ULONG FeedbackRate() const { return feedbackRate_; }
  ULONG FeedbackFraction() const { return feedbackFraction_; }
  ULONG EstimatedRate() const { return estimate_; }
  ULONG Unread() const { return written_ - read_; }

 private:
  ULONG Whole() const { return feedbackRate_ / packetsPerSecond_; }
  ULONG Clamp(ULONG frames) const;
  ULONG Accumulated();

  BOOLEAN highSpeed_ = FALSE;
  ULONG packetsPerSecond_ = 1000;
  ULONG sampleRate_ = 0;
  ULONG feedbackRate_ = 0;
  ULONG feedbackFraction_ = 0;
  ULONG packetRemainder_ = 0;
  ULONG maxFrames_ = 0xFFFF;
  USHORT fifo_[kIsoFifoEntries] = {};
  ULONG written_ = 0;
  ULONG read_ = 0;
  ULONG windowSum_ = 0;
  ULONG windowCount_ = 0;
  ULONG estimate_ = 0;
  ULONG inputFraction_ = 0;
  ULONG inputRemainder_ = 0;
};

struct IsoTransfer;

class IsoStreamEngine {
 public:
  explicit IsoStreamEngine(UsbTransport& transport);
  ~IsoStreamEngine();
  IsoStreamEngine(const IsoStreamEngine&) = delete;
  IsoStreamEngine& operator=(const IsoStreamEngine&) = delete;

  // Set by the core before a start.
  void SetCallbacks(const IsoCallbacks& callbacks) { callbacks_ = callbacks; }
  void SetDeviceSetting(ULONG setting) { deviceSetting_ = setting; }
  void SetPeriodUnit(ULONG unit) { periodUnit_ = unit == 0 ? 1 : unit; }
  // The nominal rate without asking the device (what the configuration says).
  void SetSampleRate(ULONG rate) { sampleRate_ = rate; }
  // The frame layout the callbacks read and write; a start refuses pipes
  // whose frames differ from it. Without one (null) the descriptors decide.
  void SetFrameLayout(const IsoFrameLayout* layout) {
    layoutKnown_ = layout != nullptr;
    if (layout != nullptr) layout_ = *layout;
  }

  // Transfers kept in flight per data pipe for a per-device setting and a
  // transfer length in ms (before the start halves a length that leaves
  // fewer than 2).
  static ULONG TransfersInFlightFor(ULONG setting, ULONG msPerTransfer) {
    const ULONG n = ((setting < 8 ? setting : 8) + 7) / (msPerTransfer ? msPerTransfer : 1);
    return n > kIsoMaxSlots ? kIsoMaxSlots : n;
  }

  NTSTATUS StartIsoStream();
  void StopIsoStream();
  // Sends the rate to the device's clock source and sets its clock
  // selector (PASSIVE_LEVEL).
  NTSTATUS SetDeviceRate(ULONG rate);

  // State the core and tests read.
  BOOLEAN Streaming() const { return ReadAcquire(&streaming_) != 0; }
  ULONG SampleRate() const { return sampleRate_; }
  ULONG FeedbackRate() const { return feedbackRate_; }
  ULONG EstimatedRate() const { return estimatedRate_; }
  BOOLEAN FeedbackValid() const { return feedbackValid_ != 0; }
  ULONG BadFeedbackCount() const { return static_cast<ULONG>(badFeedbackCount_); }
  ULONG RestartCount() const { return static_cast<ULONG>(restartCount_); }
  ULONG TransfersInFlight() const { return transfersInFlight_; }
  ULONG MsPerTransfer() const { return msPerTransfer_; }
  ULONG FramesPerTransfer() const { return framesPerTransfer_; }
  ULONG FirstFrame() const { return firstFrame_; }
  ULONGLONG FramePosition() const { return framePosition_; }
  // In-flight transfers of a pipe (its count in the pipe record).
  LONG PipeInFlight(UCHAR endpointAddress) const;
  UsbPipe* ClockSourcePipe() const { return clockSource_; }
  // Smallest and largest lead of a resubmitted transfer's start frame over
  // the bus (frames).
  LONG MinLead() const { return minLead_; }
  LONG MaxLead() const { return maxLead_; }

 private:
  struct PipeState {
    UsbPipe* pipe;
    ULONG frameBytes;
    ULONG channelOffset;
    ULONG slotStart[kIsoMaxSlots];  // start-frame table
    ULONG sequence[kIsoMaxSlots];
    IsoTransfer* slots[kIsoMaxSlots];
    LONG volatile nextSlot;
  };

  static IO_COMPLETION_ROUTINE FeedbackPipeCompleteThunk;
  static IO_COMPLETION_ROUTINE IsoInCompleteThunk;
  static IO_COMPLETION_ROUTINE IsoOutCompleteThunk;
  NTSTATUS FeedbackPipeComplete(PIRP irp, IsoTransfer* t);
  NTSTATUS IsoInComplete(PIRP irp, IsoTransfer* t);
  NTSTATUS IsoOutComplete(PIRP irp, IsoTransfer* t);

  PipeState* StateOf(const UsbPipe* pipe);
  IsoTransfer* NewTransfer(PipeState* ps, ULONG slot, ULONG startFrame, BOOLEAN first);
  void FreeTransfer(IsoTransfer* t);
  // Builds the URB of a transfer (output: packet sizes and the data).
  void BuildTransfer(IsoTransfer* t, PIO_COMPLETION_ROUTINE routine);
  NTSTATUS Submit(IsoTransfer* t);
  void ComputePacketSizes(IsoTransfer* t, PipeState* ps);
  // Per-packet processing of a completed data transfer, ending in the
  // period or transfer-done callback.
  void ProcessInPackets(IsoTransfer* t, PipeState* ps);
  void ProcessOutPackets(IsoTransfer* t, PipeState* ps);
  // Records the first data transfer's frame.
  void UpdateTiming(IsoTransfer* t);
  // Takes the pipe lock unless this thread runs a cancel pass, and drops a
  // finished transfer from its pipe.
  void DropTransfer(IsoTransfer* t, PipeState* ps);
  void StopPipe(PipeState* ps);
  void RequestStop();
  BOOLEAN FeedbackStreamingOn() const;
  NTSTATUS TransferStatus(PIRP irp, IsoTransfer* t, BOOLEAN packetToo) const;
  ULONG CurrentFrame();
  void ReleaseInFlight(PipeState* ps);

  UsbTransport& transport_;
  IsoCallbacks callbacks_{};
  ULONG deviceSetting_ = 3;
  ULONG periodUnit_ = 1;
  BOOLEAN layoutKnown_ = FALSE;
  IsoFrameLayout layout_{};

  ULONG sampleRate_ = 44100;
  ULONG volatile feedbackRate_ = 44100;
  ULONG volatile estimatedRate_ = 0;
  ULONG framesPerTransfer_ = 44;
  ULONG msPerTransfer_ = 1;
  ULONG transfersInFlight_ = 0;
  LONG volatile streaming_ = 0;
  LONG volatile feedbackValid_ = 0;
  LONG volatile badFeedbackCount_ = 0;
  LONG volatile restartCount_ = 0;
  LONG volatile stopRequested_ = 0;  // the stop callback ran for this start
  ULONG volatile firstFrame_ = 0;
  BOOLEAN firstFrameKnown_ = FALSE;
  ULONGLONG volatile framePosition_ = 0;
  LONG volatile errorBits_ = 0;
  LONG minLead_ = 0x7FFFFFFF;
  LONG maxLead_ = -0x7FFFFFFF;
  ULONG newestFrames_ = 0;
  BOOLEAN inDelivered_ = FALSE;

  PipeState states_[kUsbMaxPipes] = {};
  ULONG stateCount_ = 0;
  PipeState* feedback_ = nullptr;
  UsbPipe* clockSource_ = nullptr;
  PipeState* clockState_ = nullptr;
  ULONG feedbackPackets_ = 1;  // packets of one feedback transfer (its interval)

  // The pipes' transfer lists meet cancel passes here; the thread that runs
  // a cancel pass is recorded so its own completions do not take it again.
  EX_SPIN_LOCK pipeLock_ = 0;
  PVOID volatile cancelThread_ = nullptr;  // read without the lock by completions
  // Packet sizer, FIFO and per-transfer timing.
  KSPIN_LOCK timingLock_;
  IsoPacketSizer sizer_;
  KEVENT completionEvent_;
};
