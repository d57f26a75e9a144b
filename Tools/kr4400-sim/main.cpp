// kr4400-sim: boots the simulated machine on the real-time clock, runs the
// device's stream engine with its audio interface on the simulated device
// loop, and shows once a second what a mixer would. Three clients, one of
// each kind the driver has:
//   - a render pin's writer (a direct-client record): a stereo 16-bit sine
//     on outputs 1-2, one buffer at a time;
//   - a host's direct client (a client stream with the render flag): a
//     32-bit sine on outputs 3-4 and all six inputs, per 256-frame period;
//   - a capture pin's reader (a client stream): inputs 1-2 as 16-bit.
// The device's inputs carry the controller's test signal (channel and frame
// counter).
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AudioInterface.h"
#include "EngineLoop.h"
#include "SimClock.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

std::string Db(ULONG peak) {
  char buf[16];
  if (peak == 0) return "  -inf";
  std::snprintf(buf, sizeof buf, "%6.1f", 20.0 * std::log10(double(peak) / 2147483647.0));
  return buf;
}

// What every client shows.
class Client : public ClientOwner {
 public:
  void OnClientStatus(ClientRecord*, ULONG code) override {
    if (code == kClientStatusLate) ++late;
    if (code == kClientStatusOverflow) ++overflows;
  }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG) override { return kStreamOk; }
  std::atomic<unsigned long long> frames{0}, late{0}, overflows{0};
};

// A render pin: hands its next buffer whenever the pending one was taken.
class PinWriter final : public Client {
 public:
  PinWriter(AudioInterface& audio, StreamEngine& engine)
      : audio_(audio), engine_(engine), sine_(kFormatInt16LE, 2, 2, 0.5, {440.0, 660.0}) {}
  bool Start() {
    record_ = audio_.AddDirectClient(this);
    if (!record_) return false;
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&record_->lock, &h);
    record_->generation = s.record.generation;
    record_->format = kFormatInt16LE;
    record_->interleaved = 1;
    record_->channelCount = 2;
    record_->firstChannel = 0;
    KeReleaseInStackQueuedSpinLock(&h);
    Submit();
    return true;
  }
  // Buffers until one is left pending (it is taken in a later period).
  void Submit() {
    for (int i = 0; i < 16; ++i) {
      audio_.SetDirectSource(record_, sine_.Next(kFrames, engine_.CurrentRate()), kFrames);
      LONG r = audio_.SubmitDirect(record_);
      if (r == kStreamStale || r == kStreamRefused) return;
      frames += kFrames;
    }
  }
  // After each period, as the pin's process routine: a restart seen by the
  // record starts it again.
  void Process() {
    bool restart = false;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&record_->lock, &h);
    if (record_->restartSeen) {
      record_->restartSeen = 0;
      restart = true;
    }
    KeReleaseInStackQueuedSpinLock(&h);
    if (!restart) return;
    audio_.DeactivateDirectClient(record_);
    Submit();
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += kFrames;
    Submit();
  }

 private:
  static constexpr ULONG kFrames = 128;
  AudioInterface& audio_;
  StreamEngine& engine_;
  Sim::SineSource sine_;
  DirectClientRecord* record_ = nullptr;
};

// A host's direct client: two halves of 256 frames; at each full input half
// the next halves of input and output are handed over together.
class HostClient final : public Client {
 public:
  HostClient(AudioInterface& audio, StreamEngine& engine)
      : audio_(audio), engine_(engine), sine_(kFormatInt32LE, 0, 4, 0.25, {0.0, 0.0, 220.0, 330.0}) {
    for (auto& half : input_) half.assign(6, std::vector<BYTE>(kFrames * 4));
  }
  bool Start() {
    stream_ = audio_.AddClientStream(this);
    if (!stream_) return false;
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    return audio_.ConfigureStream(stream_, s.record, kFrames, 4, 0, 0) == kStreamOk && HandOver() == kStreamOk &&
           audio_.SetStreamActive(stream_, true) == kStreamOk;
  }
  LONG HandOver() {
    BYTE* const* output = sine_.Next(kFrames, engine_.CurrentRate());  // silent on outputs 1-2
    BYTE* input[6];
    for (ULONG c = 0; c < 6; ++c) input[c] = input_[half_][c].data();
    return audio_.SetClientBuffers(stream_, output, input, kFrames);
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += kFrames;
    half_ ^= 1;
    HandOver();
  }

 private:
  static constexpr ULONG kFrames = 256;
  AudioInterface& audio_;
  StreamEngine& engine_;
  Sim::SineSource sine_;
  ClientStream* stream_ = nullptr;
  std::vector<std::vector<BYTE>> input_[2];
  ULONG half_ = 0;
};

// A capture pin: one 64-frame buffer, handed again each time it is full.
class PinReader final : public Client {
 public:
  explicit PinReader(AudioInterface& audio) : audio_(audio), buffer_(64 * 2 * 2) { pointer_[0] = buffer_.data(); }
  bool Start() {
    stream_ = ClientStream::Create(this);
    if (!stream_ || audio_.InsertClientStream(stream_) != kStreamOk) {
      ClientStream::Destroy(stream_);
      return false;
    }
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    return audio_.ConfigureStream(stream_, s.record, 64, 2, 2, 0) == kStreamOk &&
           audio_.SetCaptureBuffer(stream_, pointer_, 64) == kStreamOk &&
           audio_.SetStreamActive(stream_, true) == kStreamOk;
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += 64;
    audio_.SetCaptureBuffer(stream_, pointer_, 64);
  }

 private:
  AudioInterface& audio_;
  ClientStream* stream_ = nullptr;
  std::vector<BYTE> buffer_;
  BYTE* pointer_[1] = {};
};
}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;  // 0: until interrupted
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.SetMode(Sim::Clock::Mode::RealTime);

  StreamEngine engine;
  Sim::EngineCore core;
  engine.SetCore(&core);
  Sim::EngineConfiguration config = Sim::EngineConfiguration::Default(0);
  LONG status = engine.ApplyConfiguration(config.Record(), 3);
  if (status != kStreamOk) {
    std::fprintf(stderr, "stream configuration refused: 0x%08X\n", unsigned(status));
    return 1;
  }
  engine.SetStartDelay(15);
  Sim::EngineDeviceLoop loop(engine);
  loop.SetPositionOffset(110);
  ULONG inputFrame = 0;
  loop.SetInputSource([&inputFrame](ULONG, BYTE* buffer, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f) {
      for (ULONG c = 0; c < 6; ++c) {
        uint32_t v = (c + 1) << 24 | ((inputFrame + f) & 0xFFFFFF);
        std::memcpy(buffer + (size_t(f) * 6 + c) * 4, &v, 4);
      }
    }
    inputFrame += frames;
  });

  AudioInterface audio;
  audio.Construct(&engine, nullptr);
  PinWriter writer(audio, engine);
  HostClient host(audio, engine);
  PinReader reader(audio);
  engine.PrepareStart();
  if (!writer.Start() || !host.Start() || !reader.Start()) {
    std::fprintf(stderr, "a client could not be set up\n");
    return 1;
  }
  loop.SetAfterPeriod([&writer](ULONG) { writer.Process(); });
  loop.Start();

  std::printf("stream engine: %u Hz, %u outputs, ring %u frames (buffer %u + 3 ms)\n", engine.CurrentRate(),
              config.record.outputChannelCount, engine.Capacity(), engine.BufferSize());
  std::printf("client 1: render pin, 16-bit LE, outputs 1-2\n");
  std::printf("client 2: host direct client, 32-bit, outputs 3-4, inputs 1-6\n");
  std::printf("client 3: capture pin, 16-bit LE, inputs 1-2\n");
  std::fflush(stdout);
  Client* clients[] = {&writer, &host, &reader};
  for (int s = 1; !gStop && (seconds <= 0 || s <= seconds); ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ULONG out[4] = {};
    engine.TakeOutputMeters(out, 4);
    std::printf("t=%7.3f s  clients %ld active  device frames %10u  started %s\n", clock.Now() / 1e9,
                long(audio.ActiveCount()), loop.FramesConsumed(), engine.IsStarted() ? "yes" : "no");
    for (size_t i = 0; i < std::size(clients); ++i) {
      std::printf("  client %zu  frames %10llu  late %llu  overflows %llu\n", i + 1, clients[i]->frames.load(),
                  clients[i]->late.load(), clients[i]->overflows.load());
    }
    std::printf("  output peaks (dBFS)  1:%s  2:%s  3:%s  4:%s\n", Db(out[0]).c_str(), Db(out[1]).c_str(),
                Db(out[2]).c_str(), Db(out[3]).c_str());
    std::fflush(stdout);
  }
  loop.Stop();
  audio.Detach();
  engine.Shutdown();
  clock.SetMode(Sim::Clock::Mode::Virtual);
  return 0;
}
