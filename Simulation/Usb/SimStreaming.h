// The streaming side of the simulated KR4400: its own sample clock, the
// explicit feedback endpoint, the isochronous IN endpoint that emits a test
// signal, and the OUT endpoint that plays from a FIFO and keeps the record a
// test checks rate feedback and output against.
//
// Device clock. The device produces and consumes frames at
//   rate x (1 + drift(t) / 1e6)
// where drift(t) in ppm is the sum of the profile's parts: a constant offset,
// a slow sinusoidal wander, a step at a given time and a deterministic
// per-microframe jitter. The clock is sampled per 125 us microframe; the
// frames of a microframe are the whole frames the clock passed in it.
//
// IN signal. Every channel of the IN endpoint carries 32-bit samples
//   sample(channel, n) = (channel + 1) << 24 | (n & 0xFFFFFF)
// where n counts the frames the IN endpoint produced since its alternate
// setting was selected (the first frame is 0), so a sample never reads 0 and
// a reader can decode channel and position: DecodeChannel / DecodeCounter.
// With loopback on, channel c below the OUT channel count carries instead the
// OUT sample of channel c that the device played, after the path an analogue
// loop cable gives it: the output converter, the loop line's delay (at least
// one packet's frames) and the input converter, each a delay line that holds
// exactly its frames at all times (silence until the stream fills them).
//
// Converters. The device's latency from the bus to its output jack, FIFO
// included, and from its input jack to the bus, in frames at the current
// rate: at 44100 Hz 110 each way (the output converter itself holds the 110
// less the FIFO's nominal fill); other rates have none. A test may set its
// own figures.
//
// Feedback. One value per feedback packet, from the clock's rate at that
// time: at high speed 4 bytes, 16.16 frames per microframe; at full speed 3
// bytes, 10.14 frames per 1 ms frame (or 4 bytes 16.16 per frame as an
// option); little-endian.
//
// OUT FIFO. Frames of every OUT packet are queued; the device starts playing
// its nominal fill after the first frame came into the empty FIFO (counted to
// the frame on its own clock) and then takes the clock's frames each
// microframe. Taking more than is there is an underrun (playback waits for
// the nominal fill again); a packet that does not fit the capacity (four
// times the nominal fill) is an overrun. Each packet is checked: a whole
// number of frames and never above wMaxPacketSize.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "SimClock.h"
#include "SimMonitorMix.h"

namespace SimUsb {

using IsoStatus = int32_t;  // a USBD status of one packet

// One isochronous packet of a (micro)frame, as the host controller hands it.
struct IsoPacketRequest {
  uint8_t endpoint = 0;
  uint32_t microframe = 0;  // 0..7 inside the frame
  uint32_t span = 1;        // microframes the packet's service interval covers
  uint8_t* data = nullptr;
  uint32_t length = 0;  // OUT: bytes sent; IN: room
  uint16_t maxPacketSize = 0;
  uint32_t actual = 0;  // IN: bytes written
  IsoStatus status = 0;
};

struct ClockProfile {
  double ppm = 0;             // constant offset
  double wanderPpm = 0;       // amplitude of the slow wander
  double wanderPeriodS = 20;  // its period
  double stepPpm = 0;         // added from stepAt on
  Sim::Nanos stepAt = 0;
  double jitterPpm = 0;  // per-microframe deviation, uniform in +-jitterPpm
};

enum class FeedbackFault {
  None,
  ZeroLength,  // packets of no bytes
  OutOfRange,  // twice the true value
  Silent,      // no answer: every packet fails
};

struct OutStats {
  uint64_t packets = 0;
  uint64_t misaligned = 0;  // not a whole number of frames
  uint64_t oversized = 0;   // above wMaxPacketSize
  uint64_t framesReceived = 0;
  uint64_t framesConsumed = 0;
  uint64_t underruns = 0;
  uint64_t overruns = 0;
  bool playing = false;
  uint32_t nominalFill = 0;  // frames
  // FIFO fill after each microframe while playing, since the last reset.
  int64_t fillMin = INT64_MAX;
  int64_t fillMax = INT64_MIN;
};

// The loop from the outputs back to the inputs: frames held in each stage.
struct LoopStats {
  bool on = false;
  uint32_t lineDelay = 0;         // the loop line's delay in use
  uint32_t lineFrames = 0;        // held in the line now
  uint32_t outConverterDelay = 0; // the output converter's delay (beside the FIFO)
  uint32_t outConverterFrames = 0;
  uint32_t inConverterDelay = 0;
  uint32_t inConverterFrames = 0;
};

struct InStats {
  uint64_t packets = 0;
  uint64_t frames = 0;
  uint64_t feedbackPackets = 0;
};

class StreamingSide {
 public:
  static constexpr uint32_t DecodeChannel(uint32_t sample) { return (sample >> 24) - 1; }
  static constexpr uint32_t DecodeCounter(uint32_t sample) { return sample & 0xFFFFFF; }
  static constexpr uint32_t Encode(uint32_t channel, uint64_t n) {
    return (channel + 1) << 24 | static_cast<uint32_t>(n & 0xFFFFFF);
  }

  // Set by the device: speed, channel counts and endpoint addresses.
  void Configure(bool highSpeed, uint32_t outChannels, uint32_t inChannels, uint8_t outEndpoint, uint8_t inEndpoint,
                 uint8_t feedbackEndpoint);

  // Test controls.
  void SetRate(uint32_t rate);
  uint32_t Rate() const;
  void SetClockProfile(const ClockProfile& profile);
  // The device's true rate now, in Hz.
  double TrueRate() const;
  // The fault applies to the next `count` feedback packets (-1: all).
  void SetFeedbackFault(FeedbackFault fault, int count = -1);
  // Full speed: send 4-byte 16.16 values instead of 10.14.
  void SetFullSpeedFeedback16(bool on);
  // The next `count` IN or OUT packets of the endpoint fail with `status`.
  void FailPackets(uint8_t endpoint, int count, IsoStatus status);
  void SetLoopback(bool on, uint32_t delayFrames);
  // The converters' latencies (output: bus to jack, FIFO included); -1
  // each: the device's own figures for the rate.
  void SetConverterLatency(int32_t inFrames, int32_t outFrames);
  // The device's own latency figures at `rate`: {input, output}.
  static void ConverterLatency(uint32_t rate, uint32_t* inFrames, uint32_t* outFrames);
  LoopStats Loop() const;
  void SetNominalFill(uint32_t frames);
  // Frames of the OUT stream kept for checking (the most recent ones).
  void SetOutWindow(size_t frames);
  // The alternate setting of a streaming interface changed: its endpoint
  // restarts (IN counter to 0, OUT FIFO emptied).
  void EndpointReset(uint8_t endpoint);

  OutStats Out() const;
  InStats In() const;
  // Forgets the fill extremes (after the stream has settled).
  void ResetFillRange();
  // The most recent OUT frames consumed, oldest first, channel-interleaved.
  std::vector<uint32_t> ConsumedOut() const;
  // The device's direct monitoring of its inputs (SimMonitorMix.h).
  MonitorMix& Monitor() { return monitor_; }

  // The host controller's side: one 1 ms frame (absolute frame index) with
  // the packets of the device's endpoints in it, in order.
  void RunFrame(uint64_t frame, std::vector<IsoPacketRequest>& packets);

 private:
  double DriftPpm(Sim::Nanos t, uint64_t microframe) const;
  void StepClock(uint64_t frame, uint32_t produced[8]);
  void InPacket(IsoPacketRequest& p, uint32_t frames);
  void OutPacket(IsoPacketRequest& p);
  void FeedbackPacket(IsoPacketRequest& p, Sim::Nanos t, uint64_t microframe);
  void Consume(uint32_t frames);
  // The loop's stages, frames of outChannels_ samples each.
  void ResetLoop();
  uint32_t InConverterDelay() const;
  uint32_t OutConverterDelay() const;
  void LoopPlayed(const uint32_t* samples, uint32_t frames);  // null: silence
  void LoopCapture(uint32_t* looped);                          // one frame
  bool TakeFailure(uint8_t endpoint, IsoStatus* status);

  mutable std::mutex mutex_;
  bool highSpeed_ = true;
  uint32_t outChannels_ = 4, inChannels_ = 6;
  uint8_t outEndpoint_ = 0, inEndpoint_ = 0, feedbackEndpoint_ = 0;
  uint32_t rate_ = 44100;
  ClockProfile profile_;
  FeedbackFault feedbackFault_ = FeedbackFault::None;
  int feedbackFaultCount_ = -1;
  bool feedback16_ = false;
  struct Failure {
    uint8_t endpoint;
    int count;
    IsoStatus status;
  };
  std::vector<Failure> failures_;
  bool loopback_ = false;
  uint32_t loopbackDelay_ = 0;
  std::deque<uint32_t> loopbackLine_;  // played frames waiting to come back
  std::deque<uint32_t> outConverter_;  // played frames before the jack
  std::deque<uint32_t> inConverter_;   // frames from the jack before the bus
  int32_t converterIn_ = -1, converterOut_ = -1;

  // Clock.
  bool clockStarted_ = false;
  uint64_t nextFrame_ = 0;
  double position_ = 0;  // fractional frames produced
  uint64_t wholeFrames_ = 0;

  // IN.
  uint64_t inCounter_ = 0;
  InStats in_;

  // OUT.
  uint32_t Nominal() const { return nominalFill_ != 0 ? nominalFill_ : rate_ * 2 / 1000; }
  void EnsureFifo();
  // Rings of interleaved samples: the FIFO and the window of what was played.
  std::vector<uint32_t> fifo_;
  size_t fifoHead_ = 0;
  size_t fifoCount_ = 0;
  uint32_t nominalFill_ = 0;  // 0: 2 ms of the rate
  OutStats out_;
  // The device's clock in frames (the start of the microframe being run),
  // and when the FIFO begins to play (armed by a packet into the empty FIFO).
  uint64_t deviceTime_ = 0;
  bool startArmed_ = false;
  uint64_t playAt_ = 0;
  size_t window_ = 48000;
  std::vector<uint32_t> consumed_;
  size_t consumedNext_ = 0;
  size_t consumedCount_ = 0;

  MonitorMix monitor_;
};

}  // namespace SimUsb
