// The control filter's direct client in numbers.
//
// ControlFilterPeriod: one whole 1 ms period of the device (the core's
// callbacks for the completed transfers, the engine's period, the audio
// interface's fan-out) with no client ("clients:0"), with one direct client
// of 6 input and 4 output half-buffers of 256 frames ("clients:1": its period
// work is the difference, 6 + 4 channels x 44 frames into and out of the
// mapped halves), and with the direct client and the records of two KS pins,
// a capture stream and a stereo render record ("clients:3"). Reported in ns
// and as a share of the 1 ms period ("x_period"), and as a ratio to the
// baseline of the same run: the period's 6 + 4 channels x 44 frames copied
// once (HalfCopy).
//
// ControlFilterRoundTrip: one BufferDone and one Status request of a running
// direct client through DeviceIoControl on the plugged simulated device, in
// ns, and as a ratio to the simplest request of the same run (the client
// mark SET, which does no work).
#include <benchmark/benchmark.h>
#include <ksmedia.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../../Tests/Driver/UsbSimSupport.h"
#include "../Framework/BenchRatio.h"
#include "DeviceObject.h"
#include "DevicePeriodRig.h"
#include "DirectClientStream.h"
#include "DriverControlProtocol.h"
#include "SimHostController.h"
#include "SimPnp.h"
#include "kr_kernel_sim.h"
#include "kr_ks_user.h"
#include "windows.h"

namespace {

using namespace DriverControl;

using period_rig::kFrames;  // one period at 44.1 kHz
constexpr ULONG kInputs = period_rig::kInputChannels;
constexpr ULONG kOutputs = 4;
constexpr ULONG kHalf = 256;  // frames per half-buffer

// ---- The period --------------------------------------------------------------------

class StartedDevice final : public DirectClientDevice {
 public:
  bool IsPnpStarted() override { return true; }
  bool IsModelStarted() override { return true; }
  ULONG PollClockStatus() override { return 1; }
  void RaiseControlEvent() override {}
  ULONG DriverBufferSize() override { return kHalf; }
  void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) override {
    *minimum = 64;
    *maximum = 4096;
    *granularity = 32;
  }
};

// The host of the direct client: both halves of every channel; each
// boundary hands the other half back at once.
class Host {
 public:
  explicit Host(DirectClientStream& client) : client_(client), memory_(size_t(kHalf) * 2 * (kInputs + kOutputs), 7) {
    uint32_t* next = memory_.data();
    for (ULONG h = 0; h < 2; ++h) {
      for (ULONG c = 0; c < kInputs; ++c, next += kHalf) in_[c][h] = reinterpret_cast<BYTE*>(next);
      for (ULONG c = 0; c < kOutputs; ++c, next += kHalf) out_[c][h] = reinterpret_cast<BYTE*>(next);
    }
  }
  bool Start() {
    return NT_SUCCESS(client_.MapInputBuffers(in_, kHalf * 4)) && NT_SUCCESS(client_.MapOutputBuffers(out_, kHalf * 4)) &&
           (client_.SetBufferSize(kHalf), NT_SUCCESS(client_.Start()));
  }
  void Serve() {
    if (client_.HalfIndex() != half_) {
      half_ = client_.HalfIndex();
      client_.BufferDone(half_ ^ 1);
    }
  }

 private:
  DirectClientStream& client_;
  std::vector<uint32_t> memory_;
  BYTE* in_[kDirectChannels][2] = {};
  BYTE* out_[kDirectChannels][2] = {};
  ULONG half_ = 0;
};

// A render pin's record: 16-bit stereo on the first pair, the next 44 frames
// submitted whenever the interface takes a write.
class RenderPin final : public ClientOwner {
 public:
  explicit RenderPin(AudioInterface& audio) : audio_(audio), samples_(kFrames * 2, 0x1234) {}
  bool Start() {
    record_ = audio_.AddDirectClient(this);
    if (!record_) return false;
    StreamSnapshot snapshot;
    audio_.CopySnapshot(&snapshot);
    record_->generation = snapshot.record.generation;
    record_->format = 0x80000000u | 1;
    record_->interleaved = 1;
    record_->channelCount = 2;
    record_->firstChannel = 0;
    Submit();
    return true;
  }
  void Stop() {
    if (!record_) return;
    audio_.DeactivateDirectClient(record_);
    audio_.RemoveDirectClient(record_);
    record_ = nullptr;
  }
  // As the pin's process routine: writes go on until one is held for a
  // later period.
  void Submit() {
    source_ = reinterpret_cast<BYTE*>(samples_.data());
    for (int i = 0; i < 8; ++i) {
      audio_.SetDirectSource(record_, &source_, kFrames);
      if (audio_.SubmitDirect(record_) != kStreamOk) break;
      ++writes;
    }
  }
  void OnClientPeriod(ClientRecord*) override {
    ++writes;
    Submit();
  }
  ULONG writes = 0;  // blocks of 44 frames written

  LONG OnClientConfigurationChanged(ClientRecord* record, ULONG generation) override {
    record->generation = generation;
    return kStreamOk;
  }
  void OnClientStatus(ClientRecord*, ULONG) override {}

 private:
  AudioInterface& audio_;
  std::vector<int16_t> samples_;
  BYTE* source_ = nullptr;
  DirectClientRecord* record_ = nullptr;
};

void ControlFilterPeriod(benchmark::State& state) {
  const int clients = int(state.range(0));
  period_rig::DeviceLoop loop(u"\\Registry\\Machine\\Software\\ControlFilterBench");
  AudioInterface audio;
  period_rig::NoOwner audioOwner;
  audio.Construct(&loop.engine, &audioOwner);
  StartedDevice device;
  auto direct = std::make_unique<DirectClientStream>(&audio, &device);
  Host host(*direct);
  period_rig::CaptureOwner capture(audio);
  RenderPin render(audio);
  if (clients >= 1 && !host.Start()) state.SkipWithError("the direct client did not start");
  if (clients >= 3 && (!capture.Start() || !render.Start())) state.SkipWithError("a pin did not start");
  auto period = [&] {
    loop.Period();
    host.Serve();
  };
  // The stream settles (placement, the first boundaries) before the clock.
  constexpr int kSettle = 64;
  for (int i = 0; i < kSettle; ++i) period();
  period_rig::TimeDevicePeriods(state, period);
  // What the clients did meanwhile, per period: half-buffers, capture
  // buffers filled, render writes.
  const double periods = double(state.iterations() + kSettle);
  state.counters["halves"] = double(direct->Position()) / double(kHalf) / periods;
  state.counters["captures"] = double(capture.filled) / periods;
  state.counters["renders"] = double(render.writes) / periods;
  render.Stop();
  capture.Stop();
  direct.reset();
  audio.Detach();
}
BENCHMARK(ControlFilterPeriod)->ArgName("clients")->Arg(0)->Arg(1)->Arg(3);

// Baseline: the direct client's bytes of one period copied once.
void HalfCopy(benchmark::State& state) {
  std::vector<uint32_t> from((kInputs + kOutputs) * kFrames, 7), to(from.size());
  for (auto _ : state) {
    for (ULONG c = 0; c < kInputs + kOutputs; ++c) std::memcpy(&to[c * kFrames], &from[c * kFrames], kFrames * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(HalfCopy);

// ---- The round trip --------------------------------------------------------------------

NTSTATUS AcceptPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The driver on the plugged simulated controller, and a host with a running
// direct client on its control filter.
class Machine {
 public:
  Machine() {
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    driver_ = KrKernel::CreateDriverObject(u"\\Driver\\KR4400");
    if (!NT_SUCCESS(DriverEntry(driver_, nullptr))) return;
    bus_ = std::make_unique<SimUsb::HostController>(device_);
    bus_->PhysicalDevice()->DriverObject->MajorFunction[IRP_MJ_POWER] = &AcceptPower;
    node_ = std::make_unique<SimPnp::DeviceNode>(driver_, bus_->PhysicalDevice());
    NTSTATUS plugged = STATUS_UNSUCCESSFUL;
    UsbTest::RunDriver([&] { plugged = node_->Plug(); });
    if (!NT_SUCCESS(plugged)) return;
    KrKsUser::Connect();
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    if (paths.size() != 1) return;
    filter = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter == INVALID_HANDLE_VALUE) return;
    for (HANDLE& e : events_) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    memory_.assign(size_t(kHalf) * 2 * (kInputs + kOutputs), 0);
    ClientBufferRecord input{}, output{};
    uint32_t* next = memory_.data();
    for (ULONG h = 0; h < 2; ++h) {
      for (ULONG c = 0; c < kInputs; ++c, next += kHalf) input.Buffers[c][h] = reinterpret_cast<ULONG_PTR>(next);
      for (ULONG c = 0; c < kOutputs; ++c, next += kHalf) output.Buffers[c][h] = reinterpret_cast<ULONG_PTR>(next);
    }
    input.HalfLength = output.HalfLength = kHalf * 4;
    NotifyEventPair pair{{ULONG64(ULONG_PTR(events_[0])), ULONG64(ULONG_PTR(events_[1]))}};
    ULONG size = kHalf;
    ready = Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, true, &size, sizeof size) &&
            Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, &input, sizeof input) &&
            Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, true, &output, sizeof output) &&
            Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, &pair, sizeof pair) &&
            Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_START, true, &size, sizeof size);
    // A few periods run, so the stream is under way.
    UsbTest::Step(20 * Sim::kMillisecond);
  }
  ~Machine() {
    if (filter != INVALID_HANDLE_VALUE) CloseHandle(filter);
    for (HANDLE e : events_)
      if (e) CloseHandle(e);
    UsbTest::Step(5 * Sim::kMillisecond);
    UsbTest::RunDriver([&] { node_.reset(); });
    KrKernel::WaitIdle();
    bus_.reset();
    if (driver_) KrKernel::DeleteDriverObject(driver_);
    KrKernel::WaitIdle();
  }
  bool Call(const GUID& set, ULONG id, bool isSet, void* data, ULONG size) {
    PropertyHeader header{set, id, ULONG(isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET)};
    DWORD got = 0;
    return DeviceIoControl(filter, IOCTL_KS_PROPERTY, &header, sizeof header, data, size, &got, nullptr) != FALSE;
  }

  HANDLE filter = INVALID_HANDLE_VALUE;
  bool ready = false;

 private:
  SimUsb::Kr4400Device device_;
  std::unique_ptr<SimUsb::HostController> bus_;
  std::unique_ptr<SimPnp::DeviceNode> node_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE events_[2] = {};
  std::vector<uint32_t> memory_;
};

void ControlFilterRoundTrip(benchmark::State& state) {
  const bool baseline = state.range(0) == 0;
  Machine machine;
  if (!machine.ready) {
    state.SkipWithError("the direct client did not start");
    return;
  }
  ULONG half = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (baseline) {
      ULONG one = 1;
      benchmark::DoNotOptimize(
          machine.Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG, true, &one, sizeof one));
      continue;
    }
    ULONG done = half;
    benchmark::DoNotOptimize(
        machine.Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_BUFFER_DONE, true, &done, sizeof done));
    ULONG bits = 0;
    benchmark::DoNotOptimize(machine.Call(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_STATUS, false, &bits,
                                          sizeof bits));
    half ^= 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  state.counters["ns"] = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
}
BENCHMARK(ControlFilterRoundTrip)->ArgName("requests")->Arg(0)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"ControlFilterPeriod/clients:0", "HalfCopy"},
                                 {"ControlFilterPeriod/clients:1", "HalfCopy"},
                                 {"ControlFilterPeriod/clients:3", "HalfCopy"},
                                 {"ControlFilterRoundTrip/requests:2", "ControlFilterRoundTrip/requests:0"}});
}
