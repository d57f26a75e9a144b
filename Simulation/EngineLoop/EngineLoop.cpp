/*
 * Drives a StreamEngine once per millisecond of the simulated clock, and generates sine signals.
 * Start schedules a timer whose callback runs Tick and then schedules the next one. Tick passes
 * output packets from the engine to the sink, fills input from the source and runs one engine
 * period. EngineConfiguration owns the tables that its record points to.
 */
#include "EngineLoop.h"

#include <cmath>
#include <cstring>

namespace Sim {

EngineConfiguration EngineConfiguration::Default(ULONG generation) {
  EngineConfiguration c;
  c.outputGroups = {{kFormatInt32LE, 4, 0, 0}};
  c.inputGroups = {{kFormatInt32LE, 6, 0, 0}};
  c.rates = {44100};
  c.captureOffsets = {46};
  c.perRateValues = {64};
  StreamConfiguration& r = c.record;
  r.generation = generation;
  r.outputChannelCount = 4;
  r.clientRenderChannelCount = 4;
  r.outputSpare = 2;
  r.physicalInputChannelCount = 6;
  r.clientCaptureChannelCount = 6;
  r.maximumBufferSize = 4096;
  r.bufferSize = 512;
  c.Record();
  return c;
}

// Points the record at this object's vectors. Call it again after changing one of them, since a
// resize can move the data and leaves the stored count stale. The three per-rate arrays share one
// rateCount, so keep them equally long.
StreamConfiguration& EngineConfiguration::Record() {
  record.outputGroups = {ULONG(outputGroups.size()), outputGroups.data()};
  record.inputGroups = {ULONG(inputGroups.size()), inputGroups.data()};
  record.rateCount = ULONG(rates.size());
  record.rates = rates.data();
  record.captureOffsets = captureOffsets.data();
  record.perRateValues = perRateValues.data();
  return record;
}

EngineDeviceLoop::EngineDeviceLoop(StreamEngine& engine) : engine_(engine) {}

EngineDeviceLoop::~EngineDeviceLoop() { Stop(); }

ULONG EngineDeviceLoop::FramesThisTick() const { return FramesAtRate(engine_.CurrentRate()); }

// Spreads rates that are no multiple of 1000 over the ticks. At 44100 a tick takes 44 frames and
// carries 100; once the carry is 900, (900 + 100) / 1000 adds one frame, making 45. Ten ticks give
// 441.
ULONG EngineDeviceLoop::FramesAtRate(ULONG rate) const { return (fraction_ + rate % 1000) / 1000 + rate / 1000; }

void EngineDeviceLoop::Resynchronize() {
  referenceFrame_ = frameNumber_;
  consumedTotal_ = 0;
}

// Holds mutex_ throughout, so the sink, source and after callbacks must not call Tick, Start or
// Stop on this loop.
void EngineDeviceLoop::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The tables are read from our own copy: a configuration may be applied
  // while the tick runs.
  StreamSnapshot snapshot;
  engine_.Configuration(&snapshot);
  const StreamConfiguration& config = snapshot.record;
  if (config.generation != generation_) {
    generation_ = config.generation;
    Resynchronize();
  }
  ULONG rate = engine_.GetRate(nullptr, nullptr);
  ULONG frames = FramesAtRate(rate);
  fraction_ = (fraction_ + rate % 1000) % 1000;

  // One block per output group, as the render ring lays them out.
  ULONG blocks = config.outputGroups.count;
  if (transfer_.size() < blocks) transfer_.resize(blocks);
  for (ULONG b = 0; b < blocks; ++b) {
    const ChannelGroup& group = config.outputGroups.groups[b];
    ULONG bytes = frames * BytesPerSample(group.format) * group.channelCount;
    transfer_[b].resize(bytes);
    ULONG record = StreamEngine::kNoRecord;
    BYTE* packet = engine_.ProvideOutputPacket(frameNumber_, frames, b, transfer_[b].data(), forceCopy_,
                                               referenceFrame_, 0, &record);
    if (packet && sink_) sink_(b, frameNumber_, packet, bytes);
    // Released after the sink has read the packet; kNoRecord means there is nothing to give back.
    if (record != StreamEngine::kNoRecord) engine_.ReleaseOutputRecord(record);
  }

  ULONG groups = config.inputGroups.count;
  if (input_.size() < groups) input_.resize(groups);
  BYTE* buffers[kMaxRingBlocks] = {};
  for (ULONG g = 0; g < groups; ++g) {
    const ChannelGroup& group = config.inputGroups.groups[g];
    // Zeroed on each tick, so without a source the engine gets silence.
    input_[g].assign(size_t(frames) * BytesPerSample(group.format) * group.channelCount, 0);
    if (source_) source_(g, input_[g].data(), frames);
    buffers[g] = input_[g].data();
  }
  lastResult_ = engine_.RunPeriod(0, buffers, frames, 0, frames, positionOffset_);
  consumedTotal_ += frames;
  ++frameNumber_;
  ++ticks_;
  if (after_) after_(lastResult_);
}

// The caller holds mutex_. A late tick leaves a deadline already past, which the clock fires
// without waiting, so missed ticks are caught up.
void EngineDeviceLoop::Schedule() {
  // Absolute deadlines: the loop keeps the device's pace however long a tick takes.
  deadline_ += kMillisecond;
  timer_ = Clock::Instance().ScheduleAt(deadline_, [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      firing_ = true;
    }
    // Called without the lock because Tick takes it itself; firing_ covers the gap, so Stop still
    // waits for this tick.
    Tick();
    std::lock_guard<std::mutex> lock(mutex_);
    firing_ = false;
    idle_.notify_all();
    if (running_) Schedule();
  });
}

void EngineDeviceLoop::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  // Starting from the current time keeps a restart from replaying the ticks of the stopped
  // interval.
  deadline_ = Clock::Instance().Now();
  Schedule();
}

void EngineDeviceLoop::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return;
  running_ = false;
  Clock::Instance().Cancel(timer_);
  idle_.wait(lock, [this] { return !firing_; });
}

// A nonzero channelCount gives one interleaved buffer with that many channels; 0 gives a separate
// buffer per channel. Missing frequencies become 440 Hz and surplus ones are dropped.
SineSource::SineSource(ULONG format, ULONG channelCount, ULONG channels, double amplitude,
                       std::vector<double> frequencies)
    : format_(format),
      channelCount_(channelCount),
      channels_(channelCount ? channelCount : channels),
      amplitude_(amplitude),
      frequencies_(std::move(frequencies)),
      phase_(channels_, 0.0),
      buffers_(channelCount ? 1 : channels_),
      pointers_(buffers_.size()) {
  frequencies_.resize(channels_, 440.0);
}

// The returned pointers hold until the next call, which may reallocate the buffers. Phases carry
// over between calls, so successive blocks join without a jump.
BYTE* const* SineSource::Next(ULONG frames, ULONG rate) {
  ULONG width = BytesPerSample(format_);
  ULONG perBuffer = channelCount_ ? channelCount_ : 1;
  for (size_t b = 0; b < buffers_.size(); ++b) {
    buffers_[b].resize(size_t(frames) * width * perBuffer);
    pointers_[b] = buffers_[b].data();
  }
  for (ULONG c = 0; c < channels_ && rate; ++c) {
    double step = 2 * 3.14159265358979323846 * frequencies_[c] / rate;
    for (ULONG f = 0; f < frames; ++f) {
      // Clears the low byte, leaving 24 significant bits. The amplitude has to stay within 1.0 for
      // the value to fit int32_t.
      int32_t v = int32_t(std::lround(std::sin(phase_[c]) * amplitude_ * 2147483647.0)) & int32_t(0xFFFFFF00);
      phase_[c] += step;
      BYTE* p = channelCount_ ? &buffers_[0][(size_t(f) * channelCount_ + c) * width] : &buffers_[c][size_t(f) * width];
      uint32_t u = uint32_t(v);
      // The narrower formats keep the top bytes: for 0x12345600, 16-bit little-endian writes 34 12
      // and 24-bit big-endian 12 34 56.
      switch (format_) {
        case kFormatInt16LE: p[0] = BYTE(u >> 16); p[1] = BYTE(u >> 24); break;
        case kFormatInt16BE: p[0] = BYTE(u >> 24); p[1] = BYTE(u >> 16); break;
        case kFormatInt24LE: p[0] = BYTE(u >> 8); p[1] = BYTE(u >> 16); p[2] = BYTE(u >> 24); break;
        case kFormatInt24BE: p[0] = BYTE(u >> 24); p[1] = BYTE(u >> 16); p[2] = BYTE(u >> 8); break;
        default: std::memcpy(p, &u, 4); break;
      }
    }
    // Keeps the phase small, so that adding the step does not lose precision over a long run.
    phase_[c] = std::fmod(phase_[c], 2 * 3.14159265358979323846);
  }
  return pointers_.data();
}

}  // namespace Sim
