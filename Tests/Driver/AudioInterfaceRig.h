// A stream engine with its audio interface, driven by the simulated device
// loop by hand, and client owners that behave like the driver's clients.
//
// The device's input carries the simulated controller's IN signal: every
// channel c of frame n reads (c + 1) << 24 | (n & 0xFFFFFF), n counting the
// frames captured since the rig started.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioInterface.h"
#include "EngineLoop.h"
#include "SimClock.h"
#include "kr_kernel_sim.h"

namespace rig {

constexpr ULONG kLate = kClientStatusLate;
constexpr ULONG kOverflow = kClientStatusOverflow;

inline uint32_t InSample(ULONG channel, ULONG frame) { return (channel + 1) << 24 | (frame & 0xFFFFFF); }

// The canonical 32-bit value of a sample of the client formats used here.
inline uint32_t Load(ULONG format, const BYTE* p) {
  switch (format) {
    case kFormatInt16LE: return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 24;
    case kFormatInt24LE: return uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// The owner of the audio interface (the KS device).
class DeviceOwner final : public AudioInterfaceOwner {
 public:
  // Owners are called from every thread that changes the clients.
  void OnStreamingState(bool active) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(active);
  }
  void OnStreamRateChanged(ULONG, ULONG rate) override {
    std::lock_guard<std::mutex> lock(mutex);
    rates.push_back(rate);
  }
  std::mutex mutex;
  std::vector<bool> states;
  std::vector<ULONG> rates;
};

// What every owner counts.
class CountingOwner : public ClientOwner {
 public:
  void OnClientStatus(ClientRecord*, ULONG code) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(code);
  }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG generation) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(generation);
    }
    return Reconfigure(generation);
  }
  std::mutex mutex;
  virtual LONG Reconfigure(ULONG) { return kStreamOk; }
  ULONG Count(ULONG code) const {
    ULONG n = 0;
    for (ULONG s : statuses) n += s == code;
    return n;
  }
  std::vector<ULONG> statuses;
  std::vector<ULONG> told;
};

// A capture client (a KS capture pin): a stream without the render flag
// that receives buffers of `frames` frames in its layout and keeps every
// delivered frame as canonical samples. It hands the next buffer from the
// callback, or (late) only when the test calls HandLate.
class CaptureOwner final : public CountingOwner {
 public:
  CaptureOwner(AudioInterface& audio, ULONG bytes, ULONG channelCount, ULONG first, ULONG frames)
      : audio_(audio), bytes_(bytes), channelCount_(channelCount), first_(first), frames_(frames) {}

  LONG Create() {
    stream = ClientStream::Create(this);
    if (!stream) return kStreamNoMemory;
    return audio_.InsertClientStream(stream);
  }
  LONG Configure() {
    StreamSnapshot snapshot;
    audio_.CopySnapshot(&snapshot);
    return audio_.ConfigureStream(stream, snapshot.record, frames_, bytes_, channelCount_, first_);
  }
  ULONG Buffers() const { return channelCount_ ? 1 : stream->layoutCount; }
  ULONG Channels() const { return channelCount_ ? channelCount_ : stream->layoutCount; }
  LONG Hand() {
    ULONG n = Buffers();
    storage_.assign(n, std::vector<BYTE>(size_t(frames_) * bytes_ * (channelCount_ ? channelCount_ : 1), 0));
    for (ULONG b = 0; b < n; ++b) pointers_[b] = storage_[b].data();
    return audio_.SetCaptureBuffer(stream, pointers_, frames_);
  }
  LONG Start() {
    LONG s = Configure();
    if (s == kStreamOk) s = Hand();
    if (s == kStreamOk) s = audio_.SetStreamActive(stream, true);
    return s;
  }
  void OnClientPeriod(ClientRecord*) override {
    Collect();
    if (late) due = true;
    else Hand();
  }
  LONG HandLate() { return Hand(); }
  // The full buffer's frames, as canonical samples per channel.
  void Collect() {
    ULONG format = 0x80000000u | (bytes_ - 1);
    for (ULONG f = 0; f < frames_; ++f) {
      std::vector<uint32_t> frame(Channels());
      for (ULONG c = 0; c < Channels(); ++c) {
        const BYTE* p = channelCount_ ? &storage_[0][(size_t(f) * channelCount_ + c) * bytes_]
                                      : &storage_[c][size_t(f) * bytes_];
        frame[c] = Load(format, p);
      }
      received.push_back(frame);
    }
  }
  LONG Reconfigure(ULONG) override {
    if (!restartOnChange) return kStreamOk;
    audio_.SetStreamActive(stream, false);
    LONG s = Start();
    restarted += s == kStreamOk;
    return s;
  }

  ClientStream* stream = nullptr;
  bool late = false;
  bool due = false;  // a late owner's buffer is full
  bool restartOnChange = false;
  int restarted = 0;
  std::vector<std::vector<uint32_t>> received;

 private:
  AudioInterface& audio_;
  ULONG bytes_, channelCount_, first_, frames_;
  std::vector<std::vector<BYTE>> storage_;
  BYTE* pointers_[kMaxClientBuffers] = {};
};

// The value a render client writes at frame k of its stream on channel c:
// never 0, distinct per frame and channel.
inline uint32_t RenderValue(ULONG seed, ULONGLONG k, ULONG c) {
  return (seed << 28) | ((c + 1) << 24) | uint32_t((k + 1) & 0xFFFFFF);
}

// A writer that hands over one interleaved 4-channel 32-bit buffer at a
// time (a KS render pin): it submits its first buffer itself and the next
// one whenever a pending write was taken.
class RenderOwner final : public CountingOwner {
 public:
  RenderOwner(AudioInterface& audio, ULONG frames, ULONG seed = 1) : audio_(audio), frames_(frames), seed_(seed) {}

  void Create() { record = audio_.AddDirectClient(this); }
  // The render pin's configure step.
  void Configure() {
    StreamSnapshot snapshot;
    audio_.CopySnapshot(&snapshot);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&record->lock, &h);
    record->generation = snapshot.record.generation;
    record->frames = frames_;
    record->format = kFormatInt32LE;
    record->interleaved = 1;
    record->channelCount = 4;
    record->firstChannel = 0;
    KeReleaseInStackQueuedSpinLock(&h);
  }
  LONG Submit() {
    buffer_.resize(size_t(frames_) * 4);
    for (ULONG f = 0; f < frames_; ++f) {
      for (ULONG c = 0; c < 4; ++c) buffer_[f * 4 + c] = RenderValue(seed_, next_ + f, c);
    }
    pointer_[0] = reinterpret_cast<BYTE*>(buffer_.data());
    LONG s = audio_.SetDirectSource(record, pointer_, frames_);
    if (s != kStreamOk) return s;
    s = audio_.SubmitDirect(record);
    results.push_back(s);
    if (s != kStreamStale) next_ += frames_;  // taken (written, late or early)
    else pending_ = true;
    return s;
  }
  // Like a render pin's process routine: buffers until one is left pending.
  void SubmitUntilPending() {
    for (int i = 0; i < 16; ++i) {
      LONG s = Submit();
      if (s == kStreamStale || s == kStreamRefused || s == kStreamBadArgument) return;
    }
  }
  void OnClientPeriod(ClientRecord*) override {
    ++periods;
    if (pending_) {
      pending_ = false;
      next_ += frames_;
    }
    if (keepWriting) SubmitUntilPending();
  }
  LONG Reconfigure(ULONG) override {
    if (!restartOnChange) return kStreamOk;
    audio_.DeactivateDirectClient(record);
    pending_ = false;
    Configure();
    return kStreamOk;
  }

  DirectClientRecord* record = nullptr;
  bool keepWriting = true;
  bool restartOnChange = false;
  int periods = 0;
  std::vector<LONG> results;

 private:
  AudioInterface& audio_;
  ULONG frames_, seed_;
  ULONGLONG next_ = 0;
  bool pending_ = false;
  std::vector<uint32_t> buffer_;
  BYTE* pointer_[1] = {};
};

class AudioRig : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    generalBefore = KrKernel::PoolUsageOfTag(kTagGeneral);
    config = Sim::EngineConfiguration::Default(0);
    engine.SetCore(&core);
    ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
    audio = std::make_unique<AudioInterface>();
    audio->Construct(&engine, &device);
    // The device's input latency: a render stream placed at the capture
    // position writes there a period later.
    loop.SetPositionOffset(110);
    loop.SetInputSource([this](ULONG group, BYTE* buffer, ULONG frames) {
      ASSERT_EQ(group, 0u);
      for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < 6; ++c) {
          uint32_t v = InSample(c, inputFrame + f);
          std::memcpy(buffer + (size_t(f) * 6 + c) * 4, &v, 4);
        }
      }
      inputFrame += frames;
    });
    loop.SetOutputSink([this](ULONG block, ULONG, const BYTE* bytes, ULONG count) {
      ASSERT_EQ(block, 0u);
      for (ULONG f = 0; f < count / 16; ++f) {
        std::vector<uint32_t> v(4);
        std::memcpy(v.data(), bytes + size_t(f) * 16, 16);
        output.push_back(v);
      }
    });
  }
  void TearDown() override {
    loop.Stop();
    audio.reset();  // removes what is still linked
    engine.Shutdown();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagGeneral), generalBefore);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagClientRing).blocks, 0u);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) loop.Tick();
  }
  // Index of the first output frame that is not silent (output.size() if none).
  size_t FirstSound() const {
    size_t i = 0;
    while (i < output.size() && output[i] == std::vector<uint32_t>(4, 0)) ++i;
    return i;
  }

  KrKernel::PoolUsage generalBefore;
  Sim::EngineConfiguration config;
  Sim::EngineCore core;
  StreamEngine engine;
  DeviceOwner device;
  std::unique_ptr<AudioInterface> audio;
  Sim::EngineDeviceLoop loop{engine};
  ULONG inputFrame = 0;
  std::vector<std::vector<uint32_t>> output;
};

}  // namespace rig
