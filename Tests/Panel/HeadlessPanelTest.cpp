// The control panel's engine with no user interface, on the booted machine
// and the virtual clock: what it posts as the device changes (from the
// panel, from an ASIO host, from the bus), the client library's test hooks,
// and the ASIO driver's input monitoring heard on the controller.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "AsioTestMachine.h"
#include "EngineTestSupport.h"
#include "FerrantTestHooks.h"
#include "RootModuleEngine.h"
#include "SimClock.h"
#include "SimMachine.h"
#include "SimRegistry.h"
#include "SimStreaming.h"
#include "SimUsbDevice.h"
#include "TestApplication.h"
#include "iasiodrv.h"
#include "objbase.h"

using EngineTest::Posted;
using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;

namespace {

KR_DEFINE_GUID(kAsioDriverClass, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

// The machine's clock in microframes, settling after each.
void RunMachine(Sim::Nanos d) {
  Sim::Clock& clock = Sim::Clock::Instance();
  for (Sim::Nanos end = clock.Now() + d; clock.Now() < end;) {
    clock.WaitIdle();
    clock.Advance(Sim::kMicroframe);
  }
  clock.WaitIdle();
}

template <class Fn>
Fn Hook(const char* name) {
  HMODULE module = GetModuleHandleA("Ferrant.dll");
  return module ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

// The ASIO driver as a host loads it: streaming every channel, doing nothing
// with the data.
struct AsioHost {
  IASIO* asio = nullptr;
  static void Switch(ASIOLong, ASIOBool) {}
  static void Rate(ASIOSampleRate) {}
  static ASIOLong Message(ASIOLong selector, ASIOLong, void*, double*) {
    return selector == kAsioSelectorSupported;
  }
  static ASIOTime* SwitchTime(ASIOTime* t, ASIOLong, ASIOBool) { return t; }
  ASIOCallbacks callbacks{&Switch, &Rate, &Message, &SwitchTime};

  bool Open() {
    const std::string key =
        std::string(Sim::kClassesRoot) + "\\CLSID\\{F4032BC1-5036-4556-A305-7022AD85A20F}\\InprocServer32";
    Sim::Registry& reg = Sim::Registry::Instance();
    reg.CreateKey(key);
    reg.SetString(key, Sim::RegView::Native, "", AsioTest::AsioTestMachine::ProgramFolder() + "\\Vantor.dll");
    reg.SetString(key, Sim::RegView::Native, "ThreadingModel", "Both");
    if (CoCreateInstance(kAsioDriverClass, nullptr, CLSCTX_INPROC_SERVER, kAsioDriverClass,
                         reinterpret_cast<void**>(&asio)) != S_OK)
      return false;
    if (asio->init(nullptr) != ASIOTrue) return false;
    ASIOLong inputs = 0, outputs = 0;
    if (asio->getChannels(&inputs, &outputs) != ASE_OK) return false;
    std::vector<ASIOBufferInfo> infos;
    for (ASIOLong c = 0; c < inputs; ++c) infos.push_back({ASIOTrue, c, {}});
    for (ASIOLong c = 0; c < outputs; ++c) infos.push_back({ASIOFalse, c, {}});
    return asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), 256, &callbacks) == ASE_OK;
  }
  void Close() {
    if (!asio) return;
    asio->disposeBuffers();
    asio->Release();
    asio = nullptr;
  }
};

class HeadlessPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static HMODULE pinned = LoadLibraryA("Ferrant.dll");  // loaded for the whole program
    (void)pinned;
  }
  void SetUp() override {
    Sim::MachineOptions options;
    options.install.softwarePath = AsioTest::AsioTestMachine::ProgramFolder();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine = Sim::Machine::Boot(options, &status);
    ASSERT_NE(machine, nullptr) << std::hex << status;
    ASSERT_GE(CoInitialize(nullptr), 0);
    app = RCPtr<KrTest::TestApplication>(new KrTest::TestApplication());
    ui = EngineTest::UiRecorder::Create();
    engine = RCPtr<LRootModuleEngine>(new LRootModuleEngine());
    app->SetRootModuleEngine(engine.Get());
  }
  void TearDown() override {
    host.Close();
    if (auto fail = Hook<FerrantTest_FailCallFn>("FerrantTest_FailCall")) fail("DCX_SetParamValue", 0);
    if (auto delay = Hook<FerrantTest_DelayCallbacksFn>("FerrantTest_DelayCallbacks")) delay(0);
    app->SetRootModuleEngine(nullptr);
    EXPECT_TRUE(EngineTest::RunOnClock([&] { engine = nullptr; }));
    ui->UnregisterAll();
    ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false);
    app = nullptr;
    CoUninitialize();
    auto left = Sim::Machine::Shutdown();
    EXPECT_TRUE(left.empty()) << left.size() << " pool tags left";
  }
  // Lets the machine run, then what the panel was told.
  std::vector<Posted> Run(Sim::Nanos d = 50 * Sim::kMillisecond) {
    RunMachine(d);
    return ui->Take();
  }
  // The values posted for one id, in order.
  static std::vector<Variant> ValuesOf(const std::vector<Posted>& posted, int32_t id) {
    std::vector<Variant> out;
    for (const Posted& p : posted)
      for (const ZQ::ParamValue& v : p.values)
        if (v.id == id) out.push_back(v.value);
    return out;
  }

  Sim::Machine* machine = nullptr;
  RCPtr<KrTest::TestApplication> app;
  RCPtr<EngineTest::UiRecorder> ui;
  RCPtr<LRootModuleEngine> engine;
  AsioHost host;
};

}  // namespace

TEST_F(HeadlessPanel, FollowsTheDeviceFromStartToReplug) {
  // The library's answers wait for the clock, as a device's would: the
  // connection is posted before them (without the wait they may race it).
  auto delay = Hook<FerrantTest_DelayCallbacksFn>("FerrantTest_DelayCallbacks");
  ASSERT_NE(delay, nullptr);
  delay(1);
  ASSERT_EQ(engine->Initialize(0), 0);
  std::vector<Posted> posted = Run();
  delay(0);
  // One packet of the 11 defaults, the connection, then what the device has
  // that differs from them, one value each.
  ASSERT_GE(posted.size(), 2u);
  EXPECT_TRUE(posted[0].packet);
  EXPECT_EQ(posted[0].values.size(), 11u);
  EXPECT_EQ(posted[1].state, 3);
  EXPECT_EQ(EngineTest::States(posted), (std::vector<int32_t>{3}));
  const Sim::MachineDeviceState device = machine->DeviceState();
  for (size_t i = 2; i < posted.size(); ++i) {
    ASSERT_EQ(posted[i].values.size(), 1u);
    const ZQ::ParamValue& v = posted[i].values[0];
    if (v.id >= 0 && v.id <= 10) {
      EXPECT_NE(v.value, posted[0].values[static_cast<size_t>(v.id)].value) << v.id;
    }
  }
  EXPECT_EQ(ValuesOf(posted, -8), (std::vector<Variant>{Variant("Corvix DJ KR4400")}));
  Variant v;
  ASSERT_EQ(engine->GetParamValue(ParamDescriptor(2), v), 0);
  EXPECT_EQ(v, Variant(static_cast<int32_t>(device.bufferFrames)));
  ASSERT_EQ(engine->GetParamValue(ParamDescriptor(4), v), 0);
  EXPECT_EQ(v, Variant(static_cast<double>(device.rate)));

  // A buffer size set from the panel reaches the driver; its latencies follow.
  Variant latencies;
  ASSERT_EQ(engine->GetParamValue(ParamDescriptor(-244), latencies), 0);
  const int32_t size = device.bufferFrames == 512 ? 256 : 512;
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(2), Variant(size)), 0);
  posted = Run();
  EXPECT_EQ(machine->DeviceState().bufferFrames, static_cast<ULONG>(size));
  EXPECT_EQ(ValuesOf(posted, 2), (std::vector<Variant>{Variant(size)}));  // stored once, the echo unchanged
  Variant after;
  ASSERT_EQ(engine->GetParamValue(ParamDescriptor(-244), after), 0);
  EXPECT_EQ(after.GetType(), Variant::kBytes);
  EXPECT_EQ(after.GetSize(), 8u);
  EXPECT_NE(after, latencies);
  int32_t both[2];
  std::memcpy(both, after.GetData(nullptr), 8);
  const Sim::MachineDeviceState resized = machine->DeviceState();
  EXPECT_EQ(both[0], static_cast<int32_t>(resized.inputLatency));
  EXPECT_EQ(both[1], static_cast<int32_t>(resized.outputLatency));
  // A size the driver does not take fails (the panel's cache keeps its value).
  EXPECT_LT(engine->SetParamValues(ParamDescriptor(2), Variant(int32_t{100})), 0);
  EXPECT_EQ(machine->DeviceState().bufferFrames, static_cast<ULONG>(size));
  posted = Run();
  EXPECT_TRUE(EngineTest::States(posted).empty());  // still connected

  // Unplugged: the panel hears (-2, false) and stays in state 3 until a set
  // fails.
  machine->Unplug();
  posted = Run(2 * Sim::kSecond);
  EXPECT_EQ(ValuesOf(posted, -2), (std::vector<Variant>{Variant(false)}));
  EXPECT_TRUE(EngineTest::States(posted).empty());
  EXPECT_EQ(engine->GetConnectionState(), LRootModuleEngine::kConnected);
  EXPECT_LT(engine->SetParamValues(ParamDescriptor(2), Variant(int32_t{256})), 0);
  EXPECT_EQ(EngineTest::States(Run()), (std::vector<int32_t>{0}));
  // Plugged again: (-2, true) reaches the panel.
  ASSERT_EQ(machine->Plug(), STATUS_SUCCESS);
  posted = Run();
  EXPECT_EQ(ValuesOf(posted, -2), (std::vector<Variant>{Variant(true)}));
  EXPECT_TRUE(EngineTest::States(posted).empty());  // nothing reconnects

  // The ASIO driver streaming in a host: the device streams, the panel hears
  // (its values still arrive in state 0).
  ASSERT_TRUE(host.Open());
  ASSERT_EQ(host.asio->start(), ASE_OK);
  posted = Run(200 * Sim::kMillisecond);
  EXPECT_EQ(ValuesOf(posted, 9), (std::vector<Variant>{Variant(true)}));
  ASSERT_EQ(host.asio->stop(), ASE_OK);
  posted = Run(200 * Sim::kMillisecond);
  EXPECT_EQ(ValuesOf(posted, 9), (std::vector<Variant>{Variant(false)}));
}

TEST_F(HeadlessPanel, FloodsMalformedPacketsAndFailedCalls) {
  ASSERT_EQ(engine->Initialize(0), 0);
  Run();
  auto flood = Hook<FerrantTest_FloodFn>("FerrantTest_Flood");
  auto raw = Hook<FerrantTest_SendRawFn>("FerrantTest_SendRaw");
  auto fail = Hook<FerrantTest_FailCallFn>("FerrantTest_FailCall");
  auto delay = Hook<FerrantTest_DelayCallbacksFn>("FerrantTest_DelayCallbacks");
  ASSERT_TRUE(flood && raw && fail && delay);

  // 10,000 packets of an id no module owns: each reaches the panel once, in order.
  constexpr int kPackets = 10000;
  flood(11, kPackets);
  std::vector<Posted> posted = Run(10 * Sim::kMillisecond);
  std::vector<Variant> values = ValuesOf(posted, 11);
  ASSERT_EQ(values.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], Variant(int32_t{i}));

  // A malformed packet is dropped whole; the next arrives.
  const uint8_t bad[] = {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0};  // a record of length 0
  raw(bad, sizeof bad);
  flood(11, 1);
  posted = Run(10 * Sim::kMillisecond);
  EXPECT_EQ(ValuesOf(posted, 11), (std::vector<Variant>{Variant(int32_t{0})}));

  // Callbacks delayed on the clock still arrive, in order.
  delay(30);
  flood(12, 3);
  posted = Run(50 * Sim::kMillisecond);
  EXPECT_EQ(ValuesOf(posted, 12).size(), 1u);  // 30 ms each: one so far
  posted = Run(100 * Sim::kMillisecond);
  EXPECT_EQ(ValuesOf(posted, 12), (std::vector<Variant>{Variant(int32_t{1}), Variant(int32_t{2})}));
  delay(0);

  // The second set from now fails: the panel re-evaluates and finds the
  // device still connected.
  fail("DCX_SetParamValue", 2);
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(6), Variant(int32_t{0})), 0);
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(6), Variant(int32_t{0})), -1);
  EXPECT_TRUE(EngineTest::States(Run()).empty());

  // Teardown with packets still coming: the engine disconnects and no
  // callback reaches it afterwards (the sanitizer would see one).
  delay(5);
  flood(13, 20);
  RunMachine(20 * Sim::kMillisecond);
  app->SetRootModuleEngine(nullptr);
  EXPECT_TRUE(EngineTest::RunOnClock([&] { engine = nullptr; }));
  flood(13, 20);
  RunMachine(300 * Sim::kMillisecond);
}

TEST_F(HeadlessPanel, AsioInputMonitoringIsHeardOnTheControllersOutputs) {
  ASSERT_TRUE(host.Open());
  ASSERT_EQ(host.asio->start(), ASE_OK);
  RunMachine(50 * Sim::kMillisecond);
  SimUsb::MonitorMix& mix = machine->Controller()->Streaming().Monitor();
  EXPECT_TRUE(mix.Recent().empty());  // monitoring off: nothing on the outputs

  const ASIOLong pan = 0x3FFFFFFF;  // the centre
  ASIOInputMonitor on{0, 0, 0x20000000, ASIOTrue, pan};
  ASSERT_EQ(host.asio->future(kAsioSetInputMonitor, &on), ASE_SUCCESS);
  RunMachine(50 * Sim::kMillisecond);
  mix.Clear();
  RunMachine(20 * Sim::kMillisecond);
  const std::vector<SimUsb::MonitorMix::Frame> frames = mix.Recent();
  ASSERT_GT(frames.size(), 500u);
  // The gains the driver computes: 20 log10(cos or sin(pan / 2^31-1 x pi/2) x gain / 2^29).
  const double angle = pan / 2147483647.0 * M_PI / 2;
  const double first = std::pow(10.0, 20 * std::log10(std::cos(angle)) / 20);
  const double second = std::pow(10.0, 20 * std::log10(std::sin(angle)) / 20);
  for (const auto& f : frames) {
    ASSERT_NE(f.in[0], 0);
    ASSERT_NEAR(f.out[0], f.in[0] * first, 1.0);
    ASSERT_NEAR(f.out[1], f.in[0] * second, 1.0);
  }
  // Off: both gains -200 dB, silence.
  ASIOInputMonitor off{0, 0, 0x20000000, ASIOFalse, pan};
  ASSERT_EQ(host.asio->future(kAsioSetInputMonitor, &off), ASE_SUCCESS);
  RunMachine(20 * Sim::kMillisecond);
  mix.Clear();
  RunMachine(20 * Sim::kMillisecond);
  for (const auto& f : mix.Recent()) {
    ASSERT_EQ(f.out[0], 0);
    ASSERT_EQ(f.out[1], 0);
  }
  ASSERT_EQ(host.asio->stop(), ASE_OK);
}
