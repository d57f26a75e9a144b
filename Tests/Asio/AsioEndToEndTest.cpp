// The ASIO driver as a host meets it, end to end: the module loaded through
// COM, streaming through the real streaming driver's control filter on the
// booted simulated machine with the controller's outputs looped back to its
// inputs, on the virtual clock. The host copies the device's counter inputs
// to its outputs, so what comes back on the looped inputs shows every frame
// and the delay of the whole path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AsioTestMachine.h"
#include "DriverControlProtocol.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimMachine.h"
#include "SimRegistry.h"
#include "SimStreaming.h"
#include "SimUsbDevice.h"
#include "DeviceBase.h"
#include "DeviceObject.h"
#include "iasiodrv.h"
#include "kr_kernel_sim.h"
#include "kr_ks_pcm.h"
#include "kr_ks_user.h"
#include "ksuser.h"
#include "objbase.h"

namespace {

using SimUsb::StreamingSide;

KR_DEFINE_GUID(kVantorClass, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

constexpr ASIOLong kFirstCounterInput = 4;  // inputs below the outputs' count carry the loopback
constexpr ASIOLong kLivePosition = 0x44673033;   // 'Dg03': positions from the driver
constexpr ASIOLong kRefusedReports = 0x44673031;  // 'Dg01'

// The host: its buffers, what it saw, and what it does in its callbacks.
struct Host {
  IASIO* asio = nullptr;
  ASIOLong frames = 0;
  std::vector<ASIOBufferInfo> infos;  // every input, then every output
  ASIOLong inputs = 0, outputs = 0;

  std::mutex mutex;
  std::vector<std::vector<uint32_t>> received;  // per input channel, every frame of every switch
  std::vector<ASIOLong> halves;
  std::vector<ULONG64> positions;
  std::vector<std::pair<ASIOLong, ASIOLong>> messages;  // {selector, value} of 3, 4 and 6
  std::function<ASIOLong(ASIOLong selector, ASIOLong value)> onMessage;
  std::function<void(ASIOLong half)> onSwitch;  // at each switch, before the host's checks
  std::atomic<long> switches{0};
  bool keep = true;  // keep every input frame (else only the checks below)
  // Checked at each switch: a half given twice in a row, a position that
  // did not move by the buffer, a counter input frame out of order (from
  // the second switch on: the first comes before anything was captured).
  long repeatedHalves = 0;
  long positionSteps = 0;
  long counterBreaks = 0;
  std::vector<uint32_t> lastCounter;
  std::atomic<DWORD> switchDelayMs{0};  // the host is this late with every switch
  // Counting host: output 0 carries the host's own frame count (channel
  // code 7) in place of the counter input; per switch, its first frame and
  // the counter of the newest input frame the host had then.
  bool counting = false;
  uint32_t nextFrame = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sentAt;

  std::vector<std::pair<ASIOLong, ASIOLong>> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
  size_t Count(ASIOLong selector) {
    size_t n = 0;
    for (auto& m : Messages()) n += m.first == selector ? 1 : 0;
    return n;
  }
};
Host* g_host = nullptr;

void Switch(ASIOLong half, ASIOBool) {
  Host& h = *g_host;
  if (half < 0 || half > 1) return;
  if (h.onSwitch) h.onSwitch(half);
  std::lock_guard lock(h.mutex);
  if (!h.halves.empty() && h.halves.back() == half) ++h.repeatedHalves;
  h.halves.push_back(half);
  const size_t n = h.halves.size();
  if (n > 1 && h.positions.size() == n && h.positions[n - 1] - h.positions[n - 2] != static_cast<ULONG64>(h.frames))
    ++h.positionSteps;
  for (ASIOLong c = 0; c < h.inputs; ++c) {
    auto* in = static_cast<const uint32_t*>(h.infos[static_cast<size_t>(c)].buffers[half]);
    if (h.keep) h.received[static_cast<size_t>(c)].insert(h.received[static_cast<size_t>(c)].end(), in, in + h.frames);
    if (c < kFirstCounterInput || n < 2) continue;
    uint32_t& last = h.lastCounter[static_cast<size_t>(c)];
    for (ASIOLong f = 0; f < h.frames; ++f) {
      const uint32_t want = StreamingSide::Encode(static_cast<uint32_t>(c), StreamingSide::DecodeCounter(last) + 1);
      if (n > 2 || f > 0) h.counterBreaks += in[f] == want ? 0 : 1;
      last = in[f];
    }
  }
  // Output c plays the counter input 4 + c % 2.
  for (ASIOLong c = 0; c < h.outputs; ++c) {
    auto* out = static_cast<uint32_t*>(h.infos[static_cast<size_t>(h.inputs + c)].buffers[half]);
    auto* in = static_cast<const uint32_t*>(h.infos[static_cast<size_t>(kFirstCounterInput + c % 2)].buffers[half]);
    std::memcpy(out, in, static_cast<size_t>(h.frames) * 4);
  }
  if (h.counting) {
    auto* out = static_cast<uint32_t*>(h.infos[static_cast<size_t>(h.inputs)].buffers[half]);
    auto* in = static_cast<const uint32_t*>(h.infos[static_cast<size_t>(kFirstCounterInput)].buffers[half]);
    h.sentAt.emplace_back(h.nextFrame, StreamingSide::DecodeCounter(in[h.frames - 1]));
    for (ASIOLong f = 0; f < h.frames; ++f) out[f] = StreamingSide::Encode(7, h.nextFrame++);
  }
  ++h.switches;
  if (DWORD late = h.switchDelayMs.load()) {
    h.mutex.unlock();
    Sleep(late);
    h.mutex.lock();
  }
}
ASIOTime* SwitchTimeInfo(ASIOTime* time, ASIOLong half, ASIOBool direct) {
  {
    std::lock_guard lock(g_host->mutex);
    g_host->positions.push_back((static_cast<ULONG64>(time->timeInfo.samplePosition.hi) << 32) |
                                time->timeInfo.samplePosition.lo);
  }
  Switch(half, direct);
  return time;
}
ASIOLong Message(ASIOLong selector, ASIOLong value, void*, double*) {
  if (selector == kAsioSupportsTimeInfo) return 1;
  if (selector != kAsioResetRequest && selector != kAsioBufferSizeChange && selector != kAsioLatenciesChanged) return 0;
  {
    std::lock_guard lock(g_host->mutex);
    g_host->messages.emplace_back(selector, value);
  }
  return g_host->onMessage ? g_host->onMessage(selector, value) : 1;
}
void RateChanged(ASIOSampleRate) {}
ASIOCallbacks g_callbacks{Switch, RateChanged, Message, SwitchTimeInfo};

void RegisterClass() {
  std::string key = std::string(Sim::kClassesRoot) + "\\CLSID\\{F4032BC1-5036-4556-A305-7022AD85A20F}\\InprocServer32";
  Sim::Registry& reg = Sim::Registry::Instance();
  reg.CreateKey(key);
  reg.SetString(key, Sim::RegView::Native, "", AsioTest::AsioTestMachine::ProgramFolder() + "\\Vantor.dll");
  reg.SetString(key, Sim::RegView::Native, "ThreadingModel", "Both");
}

// Moves the virtual clock in microframes, the machine settling after each.
void RunFor(Sim::Nanos d) {
  Sim::Clock& clock = Sim::Clock::Instance();
  for (Sim::Nanos end = clock.Now() + d; clock.Now() < end;) {
    clock.WaitIdle();
    clock.Advance(Sim::kMicroframe);
  }
  clock.WaitIdle();
}
bool RunUntil(const std::function<bool()>& cond, Sim::Nanos limit = 2 * Sim::kSecond) {
  for (Sim::Nanos waited = 0; waited < limit && !cond(); waited += Sim::kMillisecond) RunFor(Sim::kMillisecond);
  return cond();
}

class AsioEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client library stays loaded for the whole program (see AsioTestMachine).
    static HMODULE pinned = LoadLibraryA("Ferrant.dll");
    (void)pinned;
  }
  void SetUp() override {
    g_host = &host;
    ASSERT_NO_FATAL_FAILURE(Boot({}));
    ASSERT_GE(CoInitialize(nullptr), 0);
  }
  void Boot(const SimUsb::ClockProfile& drift) {
    if (machine) {
      auto left = Sim::Machine::Shutdown();
      EXPECT_TRUE(left.empty()) << left.size() << " pool tags left";
    }
    Sim::MachineOptions options;
    options.install.softwarePath = AsioTest::AsioTestMachine::ProgramFolder();
    options.drift = drift;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine = Sim::Machine::Boot(options, &status);
    ASSERT_NE(machine, nullptr) << std::hex << status;
    LoopBack();
    RegisterClass();
  }
  void TearDown() override {
    if (host.asio) {
      host.asio->disposeBuffers();
      host.asio->Release();
    }
    host.asio = nullptr;
    CoUninitialize();
    auto left = Sim::Machine::Shutdown();
    EXPECT_TRUE(left.empty()) << left.size() << " pool tags left";
    g_host = nullptr;
  }
  void LoopBack() {
    // The controller's outputs come back on its first inputs after the
    // shortest delay the loop has (one packet).
    machine->Controller()->Streaming().SetLoopback(true, 0);
  }

  // A fresh driver object through COM, initialised, with buffers for every
  // channel.
  void Open(ASIOLong frames) {
    ASSERT_EQ(CoCreateInstance(kVantorClass, nullptr, CLSCTX_INPROC_SERVER, kVantorClass,
                               reinterpret_cast<void**>(&host.asio)),
              S_OK);
    ASSERT_EQ(host.asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(host.asio->getChannels(&host.inputs, &host.outputs), ASE_OK);
    ASSERT_GT(host.inputs, kFirstCounterInput + 1);
    ASSERT_GT(host.outputs, 0);
    ASSERT_LE(host.outputs, kFirstCounterInput);
    ASSERT_EQ(host.asio->setSampleRate(44100), ASE_OK);
    host.infos.clear();
    for (ASIOLong c = 0; c < host.inputs; ++c) host.infos.push_back({ASIOTrue, c, {}});
    for (ASIOLong c = 0; c < host.outputs; ++c) host.infos.push_back({ASIOFalse, c, {}});
    host.frames = frames;
    host.received.assign(static_cast<size_t>(host.inputs), {});
    host.lastCounter.assign(static_cast<size_t>(host.inputs), 0);
    ASSERT_EQ(host.asio->createBuffers(host.infos.data(), static_cast<ASIOLong>(host.infos.size()), frames,
                                       &g_callbacks),
              ASE_OK);
    EXPECT_EQ(host.asio->future(kLivePosition, nullptr), ASE_SUCCESS);
  }
  void Forget() {
    std::lock_guard lock(host.mutex);
    for (auto& r : host.received) r.clear();
    host.halves.clear();
    host.positions.clear();
    host.switches = 0;
    host.repeatedHalves = host.positionSteps = host.counterBreaks = 0;
  }

  // After `seconds` of streaming at 44100 Hz on a device clock `ppm` off:
  // every boundary gave one switch, the halves alternated from half 0, the
  // driver's position moved by the buffer per switch, the counter inputs
  // came in order, and the driver took every finished half.
  void ExpectEverySwitch(double seconds, double ppm) {
    int32_t refused = -1;
    EXPECT_EQ(host.asio->future(kRefusedReports, &refused), ASE_SUCCESS);
    EXPECT_EQ(refused, 0);
    std::lock_guard lock(host.mutex);
    // The stream takes a few milliseconds to start on the bus.
    const double boundaries = seconds * 44100 * (1 + ppm * 1e-6) / host.frames;
    EXPECT_GE(host.switches, static_cast<long>(boundaries - 0.030 * 44100 / host.frames) - 2);
    EXPECT_LE(host.switches, static_cast<long>(boundaries) + 1);
    ASSERT_FALSE(host.halves.empty());
    EXPECT_EQ(host.halves.front(), 0);
    EXPECT_EQ(host.repeatedHalves, 0);
    EXPECT_EQ(host.positions.size(), host.halves.size());
    EXPECT_EQ(host.positionSteps, 0);
    EXPECT_EQ(host.counterBreaks, 0);
  }

  struct Trip {
    ASIOLong reportedIn = 0, reportedOut = 0;
    long measured = -1;  // round trip in frames, the loop line's delay included
    size_t lost = 0;     // looped frames that did not carry what was played
    long loopDelay = 0;  // the loop line's delay
    long ageLow = LONG_MAX, ageHigh = LONG_MIN;  // of each input half's first frame at its switch
  };
  // The per-device setting, in the driver's model (it takes effect at the
  // next stream start).
  void SetDeviceSetting(ULONG setting) {
    machine->RunDriver([&] { static_cast<DeviceBase*>(machine->DriverDevice()->model)->SetDeviceSetting(setting); });
  }
  // Streams `seconds` and measures what came back on the looped inputs.
  void Measure(double seconds, double ppm, Trip* trip);
  Trip RoundTrip(ASIOLong frames, ULONG setting, const SimUsb::ClockProfile& drift, int cycles, double seconds,
                 uint32_t loopDelay = 0);

  Host host;
  Sim::Machine* machine = nullptr;
};

// The host's counter inputs played back, as they come back on the looped
// inputs: one delay throughout, every frame of it. The first switch comes
// before anything was captured; frames that come back as silence (the loop
// filling) or as what an earlier stream played are skipped until the stream's
// own frames arrive, and from there every frame must be right.
void AsioEndToEnd::Measure(double seconds, double ppm, Trip* trip) {
  Forget();
  ASSERT_EQ(host.asio->start(), ASE_OK);
  RunFor(static_cast<Sim::Nanos>(seconds * Sim::kSecond));
  ASSERT_EQ(host.asio->stop(), ASE_OK);
  ExpectEverySwitch(seconds, ppm);
  std::lock_guard lock(host.mutex);
  const size_t frames = static_cast<size_t>(host.frames);
  const auto& counter = host.received[kFirstCounterInput];
  trip->measured = -1;
  trip->lost = 0;
  for (ASIOLong out = 0; out < host.outputs; ++out) {
    const auto& r = host.received[static_cast<size_t>(out)];
    const uint32_t from = static_cast<uint32_t>(kFirstCounterInput + out % 2);
    ASSERT_GT(r.size(), frames + 44100 / 2) << "output " << out;
    // The delay, read at the end of the run.
    const size_t last = r.size() - 1;
    ASSERT_EQ(StreamingSide::DecodeChannel(r[last]), from) << "output " << out << " never came back";
    const long d = static_cast<long>(StreamingSide::DecodeCounter(counter[last]) - StreamingSide::DecodeCounter(r[last]));
    if (trip->measured < 0) trip->measured = d;
    ASSERT_EQ(d, trip->measured) << out;
    auto expected = [&](size_t j) {
      return StreamingSide::Encode(from, StreamingSide::DecodeCounter(counter[j]) - static_cast<uint32_t>(d));
    };
    size_t k = frames;
    while (k < r.size() && r[k] != expected(k)) ++k;
    ASSERT_LT(k, static_cast<size_t>(d) + 8 * frames + 44100 / 10) << "output " << out << " came back late";
    for (size_t j = k; j < r.size(); ++j) trip->lost += r[j] != expected(j) ? 1 : 0;
  }
  trip->loopDelay = static_cast<long>(machine->Controller()->Streaming().Loop().lineDelay);
}

AsioEndToEnd::Trip AsioEndToEnd::RoundTrip(ASIOLong frames, ULONG setting, const SimUsb::ClockProfile& drift,
                                           int cycles, double seconds, uint32_t loopDelay) {
  Trip trip;
  // A machine of its own: nothing of an earlier stream is left in the loop.
  Boot(drift);
  if (::testing::Test::HasFatalFailure()) return trip;
  machine->Controller()->Streaming().SetLoopback(true, loopDelay);
  SetDeviceSetting(setting);
  Open(frames);
  if (::testing::Test::HasFatalFailure()) return trip;
  EXPECT_EQ(host.asio->getLatencies(&trip.reportedIn, &trip.reportedOut), ASE_OK);
  // Stops and starts with gaps between: each start places the stream anew.
  for (int c = 0; c < cycles; ++c) {
    EXPECT_EQ(host.asio->start(), ASE_OK);
    RunFor(100 * Sim::kMillisecond);
    EXPECT_EQ(host.asio->stop(), ASE_OK);
    RunFor(100 * Sim::kMillisecond);
  }
  // The age of each input half's first frame when its switch comes: the
  // frames the controller's IN endpoint sent since that frame, itself included.
  SimUsb::StreamingSide* streaming = &machine->Controller()->Streaming();
  std::atomic<long> ageLow{LONG_MAX}, ageHigh{LONG_MIN};
  std::atomic<int> seen{0};
  host.onSwitch = [&, streaming](ASIOLong half) {
    if (seen++ < 2) return;  // the first switches come before anything was captured
    const uint32_t first = StreamingSide::DecodeCounter(
        static_cast<const uint32_t*>(host.infos[kFirstCounterInput].buffers[half])[0]);
    const long age = static_cast<long>((streaming->In().frames - first) & 0xFFFFFF);
    if (age < ageLow) ageLow = age;
    if (age > ageHigh) ageHigh = age;
  };
  Measure(seconds, drift.ppm, &trip);
  host.onSwitch = nullptr;
  trip.ageLow = ageLow;
  trip.ageHigh = ageHigh;
  std::printf("[ measured ] %d frames, setting %u, %+g ppm, %d cycles: reported %d + %d = %d, round trip %ld "
              "(loop line %ld), first input frame %ld..%ld old, %zu frames lost\n",
              static_cast<int>(frames), static_cast<unsigned>(setting), drift.ppm, cycles,
              static_cast<int>(trip.reportedIn), static_cast<int>(trip.reportedOut),
              static_cast<int>(trip.reportedIn + trip.reportedOut), trip.measured, trip.loopDelay, trip.ageLow,
              trip.ageHigh, trip.lost);
  host.asio->disposeBuffers();
  host.asio->Release();
  host.asio = nullptr;
  return trip;
}

// What the driver reports is what the path does: at 44100 Hz through the
// controller's loopback, the round trip less the loop line's delay is the
// input plus the output latency the driver reports, to the frame, at every
// buffer size and setting; the split puts the input half's first frame between
// the buffer and the buffer plus one transfer old when its switch comes (the
// reported input counts from the jack, the converter's frames on top).
TEST_F(AsioEndToEnd, RoundTripIsTheReportedLatency) {
  uint32_t converterIn = 0;
  StreamingSide::ConverterLatency(44100, &converterIn, nullptr);
  const long transfer = 44100 / 1000 + 1;  // the frames of the longest 1 ms transfer
  for (ULONG setting : {1u, 3u, 8u}) {
    for (ASIOLong frames : {64, 128, 256, 512, 1024, 2048}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, setting " << setting);
      const Trip t = RoundTrip(frames, setting, {}, 0, 2);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(t.lost, 0u);
      EXPECT_EQ(t.measured - t.loopDelay, t.reportedIn + t.reportedOut);
      EXPECT_GE(t.ageLow, frames);
      EXPECT_LE(t.ageHigh, frames + transfer);
      EXPECT_GE(t.reportedIn, frames + long(converterIn));
      EXPECT_LE(t.reportedIn, frames + transfer + long(converterIn));
    }
  }
}

// The same equality after the stream stopped and started three times with
// 100 ms between (each start places the host's stream anew), and with the
// device's clock off by 100 and 500 ppm either way: the placement follows the
// device's own frames, so neither moves the round trip. A loop line 100
// frames longer adds exactly its 100 frames.
TEST_F(AsioEndToEnd, RoundTripHoldsOverRestartsDriftAndALongerLoop) {
  struct Case {
    ASIOLong frames;
    int cycles;
    double ppm;
    uint32_t loop;
  } cases[] = {{64, 3, 0, 0},    {256, 3, 0, 0},    {64, 0, 100, 0},  {64, 0, -100, 0}, {64, 0, 500, 0},
               {64, 0, -500, 0}, {256, 3, 500, 0}, {256, 3, -500, 0}, {64, 0, 0, 107}, {256, 3, 500, 107}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.cycles << " cycles, " << c.ppm << " ppm, loop "
                                      << c.loop);
    SimUsb::ClockProfile drift;
    drift.ppm = c.ppm;
    const Trip t = RoundTrip(c.frames, 3, drift, c.cycles, 2, c.loop);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(t.lost, 0u);
    if (c.loop) {
      EXPECT_EQ(t.loopDelay, long(c.loop));
    }
    EXPECT_EQ(t.measured - t.loopDelay, t.reportedIn + t.reportedOut);
  }
}


// The control panel sets another buffer size through its own open of the
// control filter while the host streams: the host is told the new size, and
// a host that cannot take it is asked to reset.
TEST_F(AsioEndToEnd, BufferSizeSetFromTheControlSide) {
  struct Case {
    const char* name;
    ASIOLong answer;  // to kAsioBufferSizeChange
    size_t resets;
  } cases[] = {{"the host takes the new size", 1, 0}, {"the host cannot take it", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Open(256));
    {
      std::lock_guard lock(host.mutex);
      host.messages.clear();
    }
    host.onMessage = [&](ASIOLong selector, ASIOLong) { return selector == kAsioBufferSizeChange ? c.answer : 1; };
    ASSERT_EQ(host.asio->start(), ASE_OK);
    RunFor(100 * Sim::kMillisecond);
    ASSERT_GT(host.switches, 0);

    // The ASIO driver's open shares nothing: a second open asks for no
    // data access (property requests need none).
    HANDLE panel = CreateFileA(machine->ControlFilterPath().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(panel, INVALID_HANDLE_VALUE);
    DriverControl::PropertyHeader set{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE,
                                      KSPROPERTY_TYPE_SET};
    ULONG size = 128;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(panel, IOCTL_KS_PROPERTY, &set, sizeof set, &size, sizeof size, &returned, nullptr));
    RunFor(100 * Sim::kMillisecond);

    std::vector<std::pair<ASIOLong, ASIOLong>> expected{{kAsioBufferSizeChange, 128}};
    for (size_t i = 0; i < c.resets; ++i) expected.emplace_back(kAsioResetRequest, 0);
    EXPECT_EQ(host.Messages(), expected);
    CloseHandle(panel);
    EXPECT_EQ(host.asio->stop(), ASE_OK);
    host.asio->disposeBuffers();
    host.asio->Release();
    host.asio = nullptr;
    host.onMessage = nullptr;
  }
}

// The controller pulled while the host streams: the host is asked to reset
// and every device is closed, also when the host releases the driver from
// inside that request. Plugged again: a driver kept through the removal
// asks for another reset, and a fresh driver streams.
TEST_F(AsioEndToEnd, SurpriseRemovalWhileStreamingAndPlugAgain) {
  struct Case {
    const char* name;
    bool releaseInReset;
  } cases[] = {{"the host keeps the driver", false}, {"the host releases the driver in the reset request", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Open(64));
    {
      std::lock_guard lock(host.mutex);
      host.messages.clear();
    }
    std::atomic<bool> released{false};
    host.onMessage = [&](ASIOLong selector, ASIOLong) {
      if (selector == kAsioResetRequest && c.releaseInReset && !released) {
        host.asio->Release();
        released = true;
      }
      return 1;
    };
    ASSERT_EQ(host.asio->start(), ASE_OK);
    RunFor(100 * Sim::kMillisecond);
    ASSERT_GT(host.switches, 0);

    PDEVICE_OBJECT physical = machine->Bus()->PhysicalDevice();
    machine->Unplug();
    ASSERT_TRUE(RunUntil([&] { return host.Count(kAsioResetRequest) >= 1; }));
    RunFor(10 * Sim::kMillisecond);
    EXPECT_EQ(host.Count(kAsioResetRequest), 1u);
    // Every open of the pulled device is closed: the driver no longer holds it.
    EXPECT_EQ(KrKernel::OpenFileCount(physical), 0);
    if (c.releaseInReset) {
      EXPECT_TRUE(released);
      host.asio = nullptr;
    } else {
      ASIOLong in = 0, out = 0;
      EXPECT_EQ(host.asio->getLatencies(&in, &out), ASE_HWMalfunction);
      EXPECT_EQ(host.asio->start(), ASE_HWMalfunction);
    }

    ASSERT_EQ(machine->Plug(), STATUS_SUCCESS);
    LoopBack();
    if (!c.releaseInReset) {
      EXPECT_TRUE(RunUntil([&] { return host.Count(kAsioResetRequest) >= 2; }));
      EXPECT_EQ(host.Count(kAsioResetRequest), 2u);
      host.asio->disposeBuffers();
      host.asio->Release();
      host.asio = nullptr;
    } else {
      RunFor(100 * Sim::kMillisecond);
      EXPECT_EQ(host.Count(kAsioResetRequest), 1u);
    }
    host.onMessage = nullptr;

    // A fresh driver object streams on the controller plugged again.
    ASSERT_NO_FATAL_FAILURE(Open(64));
    Forget();
    ASSERT_EQ(host.asio->start(), ASE_OK);
    RunFor(Sim::kSecond);
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    {
      std::lock_guard lock(host.mutex);
      EXPECT_GE(host.switches, 44100 / 64 - 30);
      const auto& r = host.received[kFirstCounterInput];
      ASSERT_GT(r.size(), 128u);
      const uint32_t n0 = StreamingSide::DecodeCounter(r[64]);
      for (size_t k = 64; k < r.size(); ++k)
        ASSERT_EQ(r[k], StreamingSide::Encode(kFirstCounterInput, n0 + (k - 64))) << k;
    }
    host.asio->disposeBuffers();
    host.asio->Release();
    host.asio = nullptr;
  }
}

// The device's clock 500 ppm fast and slow at 64 frames: no boundary is
// missed. KR_ASIO_SOAK_SECONDS sets the length of each run (ten minutes:
// 600; the default keeps the suite short).
TEST_F(AsioEndToEnd, NoMissedSwitchWithTheDeviceClockOff) {
  double seconds = 20;
  if (const char* text = std::getenv("KR_ASIO_SOAK_SECONDS")) seconds = std::max(1.0, std::atof(text));
  for (double ppm : {500.0, -500.0}) {
    SCOPED_TRACE(ppm);
    SimUsb::ClockProfile drift;
    drift.ppm = ppm;
    ASSERT_NO_FATAL_FAILURE(Boot(drift));
    EXPECT_NEAR(machine->Controller()->Streaming().TrueRate(), 44100 * (1 + ppm * 1e-6), 0.5);
    ASSERT_NO_FATAL_FAILURE(Open(64));
    host.keep = false;
    Forget();
    ASSERT_EQ(host.asio->start(), ASE_OK);
    RunFor(static_cast<Sim::Nanos>(seconds * Sim::kSecond));
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    ExpectEverySwitch(seconds, ppm);
    host.asio->disposeBuffers();
    host.asio->Release();
    host.asio = nullptr;
  }
}

// The host is late with its switches (1, 2 and 5 ms each, for a second),
// then on time again. It plays a count of its own frames on its first
// output: the controller plays every frame of it at most once, in order and
// as it was written (no buffer is played twice, stale or summed), and what
// the host plays from 10 ms after it is on time again comes back after the
// delay the loop had before (or the driver told the host of a latency
// change).
TEST_F(AsioEndToEnd, ALateHostComesBackToTheDelayItHadBefore) {
  ASSERT_NO_FATAL_FAILURE(Open(64));
  machine->Controller()->Streaming().SetOutWindow(8 * 44100);
  Forget();
  host.counting = true;
  ASSERT_EQ(host.asio->start(), ASE_OK);
  RunFor(Sim::kSecond);
  std::vector<size_t> onTimeAgain;  // switches delivered when the host was on time again
  for (DWORD late : {1u, 2u, 5u}) {
    host.switchDelayMs = late;
    RunFor(Sim::kSecond);
    host.switchDelayMs = 0;
    {
      std::lock_guard lock(host.mutex);
      onTimeAgain.push_back(host.sentAt.size());
    }
    RunFor(Sim::kSecond);
  }
  ASSERT_EQ(host.asio->stop(), ASE_OK);

  // What the controller played on the first output.
  const std::vector<uint32_t> played = machine->Controller()->Streaming().ConsumedOut();
  const size_t channels = static_cast<size_t>(host.outputs);
  long lastFrame = -1;
  size_t count = 0;
  for (size_t k = 0; k < played.size(); k += channels) {
    if (played[k] == 0) continue;
    ASSERT_EQ(StreamingSide::DecodeChannel(played[k]), 7u) << "frame " << k / channels << " is not the host's: "
                                                           << std::hex << played[k];
    const long frame = static_cast<long>(StreamingSide::DecodeCounter(played[k]));
    ASSERT_GT(frame, lastFrame) << "the host's frame " << frame << " played after its frame " << lastFrame;
    lastFrame = frame;
    ++count;
  }
  EXPECT_GT(count, size_t(4 * 44100));

  const bool latencyChanged = host.Count(kAsioLatenciesChanged) > 0;
  std::lock_guard lock(host.mutex);
  const auto& counter = host.received[kFirstCounterInput];
  const auto& back = host.received[0];
  const uint32_t frames = static_cast<uint32_t>(host.frames);
  // Per switch whose first frame the host saw come back: the loop's delay
  // (the counter then, less the counter the host had when it wrote it).
  std::vector<long> delay(host.sentAt.size(), -1);
  for (size_t k = 0; k < back.size() && k < counter.size(); ++k) {
    if (StreamingSide::DecodeChannel(back[k]) != 7u) continue;
    const uint32_t frame = StreamingSide::DecodeCounter(back[k]);
    const size_t sw = frame / frames;
    if (frame % frames != 0 || sw >= delay.size()) continue;
    delay[sw] = static_cast<long>((StreamingSide::DecodeCounter(counter[k]) - host.sentAt[sw].second) & 0xFFFFFF);
  }
  // The delay of the first second (once the stream has settled).
  long before = -1;
  for (size_t sw = 44100 / 64 / 2; sw < 44100 / 64 && before < 0; ++sw) before = delay[sw];
  ASSERT_GT(before, 0);
  for (size_t round = 0; round < onTimeAgain.size() && !latencyChanged; ++round) {
    SCOPED_TRACE(round);
    const size_t from = onTimeAgain[round] + 441 / 64 + 1;  // 10 ms on
    const size_t to = round + 1 < onTimeAgain.size() ? onTimeAgain[round + 1] - 44100 / 64 : host.sentAt.size() - 40;
    size_t seen = 0, off = 0;
    long other = before;
    for (size_t sw = from; sw < to; ++sw) {
      if (delay[sw] < 0) continue;
      ++seen;
      if (delay[sw] != before) ++off, other = delay[sw];
    }
    EXPECT_GT(seen, (to - from) * 9 / 10);
    EXPECT_EQ(off, 0u) << "delay " << other << " where it was " << before;
  }
}

// A KS render pin of the first output pair, opened and run from user mode,
// with one write request of `frames` frames of silence in flight on a
// thread of its own.
struct RenderPin {
  HANDLE filter = INVALID_HANDLE_VALUE;
  HANDLE pin = INVALID_HANDLE_VALUE;
  std::vector<BYTE> data;
  KSSTREAM_HEADER header{};
  std::future<DWORD> done;  // the request's Win32 error (ERROR_SUCCESS when it succeeded)

  // Runs fn on a thread of its own while the clock moves on.
  template <class F>
  static auto Driven(F fn) {
    auto result = std::async(std::launch::async, fn);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) RunFor(Sim::kMicroframe);
    return result.get();
  }
  // The application stops the pin (as it does once told the device is gone).
  void Stop() {
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
      KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      Driven([&] {
        DWORD returned = 0;
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr);
      });
    }
  }
  bool Open(ULONG frames) {
    for (const std::string& path : KrKsUser::InterfacePaths(KSCATEGORY_RENDER)) {
      if (path.find("STEREOOUT12") == std::string::npos) continue;
      filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    }
    if (filter == INVALID_HANDLE_VALUE) return false;
    KrKs::PcmPinConnect request = KrKs::PcmConnection(0, 2, 16, 44100);
    if (Driven([&] { return KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin); }) !=
        ERROR_SUCCESS)
      return false;
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
      KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      if (!Driven([&] {
            DWORD returned = 0;
            return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr);
          }))
        return false;
    }
    data.assign(size_t(frames) * 4, 0);
    header.Size = sizeof header;
    header.Data = data.data();
    header.FrameExtent = header.DataUsed = ULONG(data.size());
    header.PresentationTime.Numerator = header.PresentationTime.Denominator = 1;
    done = std::async(std::launch::async, [this] {
      DWORD returned = 0;
      return DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof header, &returned, nullptr)
                 ? DWORD(ERROR_SUCCESS)
                 : GetLastError();
    });
    return true;
  }
  void Close() {
    if (pin != INVALID_HANDLE_VALUE) CloseHandle(pin);
    if (filter != INVALID_HANDLE_VALUE) CloseHandle(filter);
    pin = filter = INVALID_HANDLE_VALUE;
  }
};

// The controller pulled 100 times while an ASIO host and a KS render pin
// stream, and plugged again each time: every time the host is asked to
// reset, the pin's request completes as not connected once the application
// stops the pin, and once the controller is back the pool holds what it
// held before the first round.
// KR_REMOVAL_ROUNDS sets the number of rounds.
TEST_F(AsioEndToEnd, HundredSurpriseRemovalsWhileAHostAndAPinStream) {
  int rounds = 100;
  if (const char* text = std::getenv("KR_REMOVAL_ROUNDS")) rounds = std::max(1, std::atoi(text));
  RunFor(10 * Sim::kMillisecond);
  const std::map<ULONG, KrKernel::PoolUsage> before = KrKernel::PoolLedger();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Open(64));
    {
      std::lock_guard lock(host.mutex);
      host.messages.clear();
    }
    ASSERT_EQ(host.asio->start(), ASE_OK);
    RenderPin pin;
    ASSERT_TRUE(pin.Open(44100));
    RunFor((20 + round % 7) * Sim::kMillisecond);
    ASSERT_GT(host.switches, 0);

    machine->Unplug();
    ASSERT_TRUE(RunUntil([&] { return host.Count(kAsioResetRequest) >= 1; }));
    // The pin's request waits for the application, which stops the pin.
    pin.Stop();
    ASSERT_TRUE(RunUntil([&] { return pin.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(pin.done.get(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(host.Count(kAsioResetRequest), 1u);
    pin.Close();
    host.asio->disposeBuffers();
    host.asio->Release();
    host.asio = nullptr;

    ASSERT_EQ(machine->Plug(), STATUS_SUCCESS);
    LoopBack();
    RunFor(10 * Sim::kMillisecond);
    const std::map<ULONG, KrKernel::PoolUsage> after = KrKernel::PoolLedger();
    for (const auto& [tag, usage] : after) {
      auto it = before.find(tag);
      const size_t had = it == before.end() ? 0 : it->second.blocks;
      EXPECT_EQ(usage.blocks, had) << "tag " << std::string(reinterpret_cast<const char*>(&tag), 4);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
