// The device side of a stream engine on the simulated machine: what the
// isochronous engine and the device core do for it, reduced to a 1 ms loop
// that takes one output packet per render block and runs one period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "SimClock.h"
#include "StreamEngine.h"

namespace Sim {

// A stream configuration that owns its tables. Default() gives the device's
// configuration 0: 4 outputs (one 32-bit group), 4 client render channels,
// 6 inputs (one 32-bit group), 44100 Hz, capture offset 46, buffer 512.
struct EngineConfiguration {
  StreamConfiguration record{};
  std::vector<ChannelGroup> outputGroups;
  std::vector<ChannelGroup> inputGroups;
  std::vector<ULONG> rates;
  std::vector<ULONG> captureOffsets;
  std::vector<ULONG> perRateValues;

  static EngineConfiguration Default(ULONG generation);
  // Points the record at the tables (after any change to them).
  StreamConfiguration& Record();
};

// The device core as the engine sees it: counts what it is asked.
class EngineCore final : public StreamEngineCore {
 public:
  bool IsReconfigurationBlocked() override { return blocked; }
  ULONG GetGuardFrames() override { return 400; }
  void OnConfigurationApplied(const StreamConfiguration&) override { ++applied; }
  LONG StartStreaming(ULONG mode) override {
    ++starts;
    lastStartMode = mode;
    return 0;
  }
  void StopStreaming() override { ++stops; }
  LONG SwitchRate(ULONG) override {
    ++rateSwitches;
    return switchStatus;
  }
  void SetAudioRunning(bool on) override { on ? ++runOn : ++runOff; }

  bool blocked = false;
  LONG switchStatus = 0;
  int applied = 0, starts = 0, stops = 0, rateSwitches = 0, runOn = 0, runOff = 0;
  ULONG lastStartMode = 0;
};

// The 1 ms device loop. Each tick: for every render block one OUT packet of
// the frames of this millisecond (44 or 45 at 44100 Hz), whose bytes go to
// the output sink; then one period with as many frames received (the input
// buffers filled by the input source) as consumed.
class EngineDeviceLoop {
 public:
  // (block, frame number, packet bytes, byte count)
  using OutputSink = std::function<void(ULONG, ULONG, const BYTE*, ULONG)>;
  // (group, buffer, frames): fills one input group's buffer for a period.
  using InputSource = std::function<void(ULONG, BYTE*, ULONG)>;
  // Runs after each period (under no engine lock), with the period's result.
  using AfterPeriod = std::function<void(ULONG)>;

  explicit EngineDeviceLoop(StreamEngine& engine);
  ~EngineDeviceLoop();

  void SetOutputSink(OutputSink sink) { sink_ = std::move(sink); }
  void SetInputSource(InputSource source) { source_ = std::move(source); }
  void SetAfterPeriod(AfterPeriod after) { after_ = std::move(after); }
  // Copies every packet (the bounce path) instead of taking ring addresses.
  void SetForceCopy(bool force) { forceCopy_ = force; }
  // The latency value each period reports (the capture position lies that
  // many frames further on).
  void SetPositionOffset(ULONG frames) { positionOffset_ = frames; }

  // One millisecond by hand.
  void Tick();
  // Starts counting packet positions anew from the ring's start, as after a
  // stream start (done by itself when the engine's generation changes).
  void Resynchronize();
  // Ticks every millisecond on the clock until Stop.
  void Start();
  void Stop();

  ULONG FramesThisTick() const;
  ULONG Ticks() const { return ticks_; }
  ULONG FramesConsumed() const { return consumedTotal_; }
  ULONG LastPeriodResult() const { return lastResult_; }

 private:
  void Schedule();
  ULONG FramesAtRate(ULONG rate) const;

  StreamEngine& engine_;
  OutputSink sink_;
  InputSource source_;
  AfterPeriod after_;
  bool forceCopy_ = false;
  ULONG positionOffset_ = 0;
  ULONG frameNumber_ = 1000;
  ULONG referenceFrame_ = 1000;
  ULONG ticks_ = 0;
  std::atomic<ULONG> consumedTotal_{0};
  ULONG fraction_ = 0;
  ULONG lastResult_ = 0;
  ULONG generation_ = 0xFFFFFFFF;
  std::vector<std::vector<BYTE>> transfer_;
  std::vector<std::vector<BYTE>> input_;
  std::mutex mutex_;
  bool running_ = false;
  bool firing_ = false;
  std::condition_variable idle_;
  Clock::TimerId timer_ = 0;
  Nanos deadline_ = 0;
};

// A sine per channel in a client's own layout: the next frames of it on
// each call, the phase carried on.
class SineSource {
 public:
  // channelCount 0: one mono buffer per channel (channels of them); else one
  // interleaved buffer of channelCount channels.
  SineSource(ULONG format, ULONG channelCount, ULONG channels, double amplitude, std::vector<double> frequencies);

  // Fills the buffers with the next frames at the rate; they stay valid
  // until the next call.
  BYTE* const* Next(ULONG frames, ULONG rate);

  ULONG Format() const { return format_; }
  ULONG Channels() const { return channels_; }

 private:
  ULONG format_, channelCount_, channels_;
  double amplitude_;
  std::vector<double> frequencies_;
  std::vector<double> phase_;
  std::vector<std::vector<BYTE>> buffers_;
  std::vector<BYTE*> pointers_;
};

}  // namespace Sim
