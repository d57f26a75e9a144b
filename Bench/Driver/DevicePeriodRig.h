// The device's 1 ms period run by hand for the benchmarks: a device model
// with its core and stream engine ready to stream, the core's callbacks for
// one completed transfer pair (44 frames of 6 input channels, the output
// transfer of the same frame filled before it), a capture stream's owner
// and the timing of such periods.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "AudioInterface.h"
#include "ClientStream.h"
#include "DeviceModel.h"

namespace period_rig {

constexpr ULONG kFrames = 44;
constexpr ULONG kInputChannels = 6;

class DeviceLoop {
 public:
  explicit DeviceLoop(PCWSTR registryPath)
      : model(&owner, registryPath), core(*model.GetCore()), engine(core.Engine()) {
    StreamConfiguration config{};
    model.FillStreamConfiguration(0, &config);
    model.SetDeviceSetting(3);
    model.ApplyStreamConfiguration(config);
    engine.SetStartDelay(0);
    engine.PrepareStart();
  }
  // One period, as the isochronous completions run it.
  void Period() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    UsbDeviceCore::FillOutputCallback(&core, frame_, kFrames, 0, output_.data(), 1000, nullptr, 1);
    UsbDeviceCore::TransferDoneCallback(&core, frame_, kFrames, 0, output_.data());
    UsbDeviceCore::CorePeriodCallback(&core, frame_, kFrames, 0, reinterpret_cast<PUCHAR>(input_.data()), 0, kFrames,
                                      0);
    KeLowerIrql(old);
    ++frame_;
  }

  DeviceOwner owner;
  DeviceModel model;
  UsbDeviceCore& core;
  StreamEngine& engine;

 private:
  std::vector<int32_t> input_ = std::vector<int32_t>(kInputChannels * kFrames, 1000);
  std::vector<BYTE> output_ = std::vector<BYTE>(kFrames * 4 * 4 + 64);
  ULONG frame_ = 1000;
};

// Runs `period` once per iteration; sets the counters "ns" and "x_period"
// (the share of the device's 1 ms period).
template <class F>
double TimeDevicePeriods(benchmark::State& state, F&& period) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) period();
  auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
  state.counters["ns"] = ns;
  state.counters["x_period"] = ns / 1e6;
  return ns;
}

// A capture stream's owner (a capture pin's part): hands the next buffer of
// 512 frames when one is full.
class CaptureOwner final : public ClientOwner {
 public:
  explicit CaptureOwner(AudioInterface& audio) : audio_(audio), storage_(512 * kInputChannels * 4) {}
  bool Start() {
    stream = ClientStream::Create(this);
    if (!stream || audio_.InsertClientStream(stream) != kStreamOk) return false;
    StreamSnapshot snapshot;
    audio_.CopySnapshot(&snapshot);
    if (audio_.ConfigureStream(stream, snapshot.record, 512, 4, kInputChannels, 0) != kStreamOk) return false;
    Hand();
    return audio_.SetStreamActive(stream, true) == kStreamOk;
  }
  void Stop() {
    if (!stream) return;
    audio_.SetStreamActive(stream, false);
    audio_.RemoveClientStream(stream);
    stream = nullptr;
  }
  void Hand() {
    BYTE* buffers[] = {storage_.data()};
    audio_.SetCaptureBuffer(stream, buffers, 512);
  }
  void OnClientPeriod(ClientRecord*) override {
    ++filled;
    Hand();
  }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG) override { return kStreamOk; }
  void OnClientStatus(ClientRecord*, ULONG) override {}
  ClientStream* stream = nullptr;
  ULONG filled = 0;  // buffers filled so far

 private:
  AudioInterface& audio_;
  std::vector<BYTE> storage_;
};

class NoOwner final : public AudioInterfaceOwner {
 public:
  void OnStreamingState(bool) override {}
  void OnStreamRateChanged(ULONG, ULONG) override {}
};

}  // namespace period_rig
