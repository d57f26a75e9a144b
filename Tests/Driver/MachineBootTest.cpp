// The whole machine: boot with the driver loaded through its entry and the
// controller plugged, the filters seen from user mode, unplug and plug
// again, shutdown with nothing of the driver left in the pool.
#include <gtest/gtest.h>
#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "DeviceObject.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimMachine.h"
#include "SimRegistry.h"
#include "kr_kernel_sim.h"
#include "kr_ks_user.h"

namespace {

std::set<std::string> Paths(const GUID& category) {
  auto paths = KrKsUser::InterfacePaths(category);
  return {paths.begin(), paths.end()};
}

// The interface paths of a category through the setup API.
std::set<std::string> SetupPaths(const GUID& category) {
  std::set<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    std::vector<char> buffer(std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) paths.insert(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

class MachineBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::WaitIdle();
    devicesBefore = KrKernel::LiveDeviceCount();
  }
  void TearDown() override {
    auto left = Sim::Machine::Shutdown();
    for (const auto& [tag, usage] : left) ADD_FAILURE() << std::hex << "pool tag " << tag << ": " << usage.blocks;
    EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);
    EXPECT_EQ(KrKernel::OpenRegistryHandleCount(), 0u);
  }
  Sim::Machine* Boot(Sim::MachineOptions options = {}) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Sim::Machine* machine = Sim::Machine::Boot(options, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return machine;
  }
  size_t devicesBefore = 0;
};

TEST_F(MachineBootTest, BootStartsTheDeviceAndPublishesItsFilters) {
  Sim::Machine* machine = Boot();
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(Sim::Machine::Current(), machine);
  ASSERT_NE(machine->Node(), nullptr);
  EXPECT_EQ(machine->Node()->State(), SimPnp::NodeState::Started);
  // The installer's values are in place for the user-mode software.
  EXPECT_EQ(Sim::Registry::Instance().GetString(Sim::Registry::Join(Sim::kLocalMachine, Sim::kDriverKey),
                                                Sim::RegView::Wow32, "DriverName"),
            std::optional<std::string>("KR4400"));

  Sim::MachineDeviceState state = machine->DeviceState();
  EXPECT_TRUE(state.present);
  EXPECT_TRUE(state.started);
  EXPECT_FALSE(state.streaming);
  EXPECT_EQ(state.rate, machine->Controller()->SampleRate());
  EXPECT_GT(state.rate, 0u);
  EXPECT_GT(state.bufferFrames, 0u);
  EXPECT_GT(state.outputLatency, 0u);
  EXPECT_GT(state.inputLatency, 0u);

  // Every published filter shows to user mode under each of its categories,
  // through both the KS user layer and the setup API.
  auto filters = machine->PublishedFilters();
  ASSERT_FALSE(filters.empty());
  std::set<std::string> audio = Paths(KSCATEGORY_AUDIO);
  EXPECT_EQ(SetupPaths(KSCATEGORY_AUDIO), audio);
  EXPECT_EQ(SetupPaths(KSCATEGORY_TOPOLOGY), Paths(KSCATEGORY_TOPOLOGY));
  bool render = false, capture = false, topology = false;
  for (const auto& f : filters) {
    ASSERT_EQ(f.categories.size(), f.userPaths.size());
    for (size_t i = 0; i < f.categories.size(); ++i) {
      EXPECT_TRUE(Paths(f.categories[i]).count(f.userPaths[i])) << f.userPaths[i];
      render |= f.categories[i] == KSCATEGORY_RENDER;
      capture |= f.categories[i] == KSCATEGORY_CAPTURE;
      topology |= f.categories[i] == KSCATEGORY_TOPOLOGY;
    }
    // The audio and MIDI filters carry the names the device gave them.
    if (f.categories[0] == KSCATEGORY_AUDIO) {
      EXPECT_FALSE(f.friendlyName.empty());
    }
  }
  EXPECT_TRUE(render);
  EXPECT_TRUE(capture);
  EXPECT_TRUE(topology);

  // A filter opens from user mode by its path.
  ASSERT_FALSE(audio.empty());
  HANDLE filter = CreateFileA(audio.begin()->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(filter));

  // A second boot while the machine runs hands back the same machine.
  EXPECT_EQ(Boot(), machine);
}

TEST_F(MachineBootTest, UnplugWithdrawsTheFiltersAndPlugBringsThemBack) {
  Sim::Machine* machine = Boot();
  ASSERT_NE(machine, nullptr);
  std::set<std::string> audio = Paths(KSCATEGORY_AUDIO);
  std::set<std::string> topology = Paths(KSCATEGORY_TOPOLOGY);
  ASSERT_FALSE(audio.empty());

  machine->Unplug();
  EXPECT_FALSE(machine->Plugged());
  EXPECT_TRUE(Paths(KSCATEGORY_AUDIO).empty());
  EXPECT_TRUE(SetupPaths(KSCATEGORY_TOPOLOGY).empty());
  EXPECT_TRUE(machine->PublishedFilters().empty());
  EXPECT_FALSE(machine->DeviceState().present);
  EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);

  ASSERT_EQ(machine->Plug(), STATUS_SUCCESS);
  EXPECT_EQ(machine->Node()->State(), SimPnp::NodeState::Started);
  EXPECT_TRUE(machine->DeviceState().started);
  // The same filters under the new device's paths.
  EXPECT_EQ(Paths(KSCATEGORY_AUDIO).size(), audio.size());
  EXPECT_EQ(Paths(KSCATEGORY_TOPOLOGY).size(), topology.size());
}

TEST_F(MachineBootTest, UnplugWithAFilterOpenRemovesTheDeviceAtItsClose) {
  Sim::Machine* machine = Boot();
  ASSERT_NE(machine, nullptr);
  auto topology = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
  ASSERT_FALSE(topology.empty());
  HANDLE filter = CreateFileA(topology.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  machine->Unplug();
  EXPECT_TRUE(Paths(KSCATEGORY_TOPOLOGY).empty());
  // Plugged again while the old device waits for its last file.
  ASSERT_EQ(machine->Plug(), STATUS_SUCCESS);
  EXPECT_EQ(Paths(KSCATEGORY_TOPOLOGY).size(), topology.size());
  machine->RunDriver([&] { EXPECT_TRUE(CloseHandle(filter)); });
  KrKernel::WaitIdle();
  EXPECT_TRUE(machine->DeviceState().started);
}

// The options reach the controller: full speed with the reduced
// configuration, and a drifting sample clock.
TEST_F(MachineBootTest, OptionsShapeTheController) {
  Sim::MachineOptions options;
  options.highSpeed = false;
  options.reducedConfiguration = true;
  options.drift.ppm = 100;
  Sim::Machine* machine = Boot(options);
  ASSERT_NE(machine, nullptr);
  EXPECT_FALSE(machine->Controller()->HighSpeed());
  EXPECT_TRUE(machine->Controller()->Options().reducedFullSpeed);
  EXPECT_TRUE(machine->DeviceState().started);
  double rate = machine->Controller()->Streaming().TrueRate();
  double nominal = machine->Controller()->Streaming().Rate();
  EXPECT_NEAR(rate / nominal, 1.0001, 1e-6);
}

// Shutdown leaves nothing behind, and the next boot starts afresh.
TEST_F(MachineBootTest, ShutdownIsCleanAndTheMachineBootsAgain) {
  ASSERT_NE(Boot(), nullptr);
  EXPECT_TRUE(Sim::Machine::Shutdown().empty());
  EXPECT_EQ(Sim::Machine::Current(), nullptr);
  EXPECT_TRUE(Paths(KSCATEGORY_AUDIO).empty());
  EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);
  Sim::Machine* again = Boot();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->DeviceState().started);
}

}  // namespace

namespace {

// A client of the device's audio interface reading every input, one period
// at a time.
class Reader final : public ClientOwner {
 public:
  explicit Reader(AudioInterface& audio) : audio_(audio) {}
  bool Start() {
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    stream_ = audio_.AddClientStream(this);
    if (!stream_) return false;
    outputs_.assign(s.record.clientRenderChannelCount, std::vector<BYTE>(kFrames * 4));
    inputs_.assign(s.record.clientCaptureChannelCount, std::vector<BYTE>(kFrames * 4));
    for (auto& o : outputs_) out_.push_back(o.data());
    for (auto& i : inputs_) in_.push_back(i.data());
    return audio_.ConfigureStream(stream_, s.record, kFrames, 4, 0, 0) == kStreamOk &&
           audio_.SetClientBuffers(stream_, out_.data(), in_.data(), kFrames) == kStreamOk &&
           audio_.SetStreamActive(stream_, true) == kStreamOk;
  }
  void Stop() {
    if (stream_) audio_.RemoveClientStream(stream_);
    stream_ = nullptr;
  }
  void OnClientPeriod(ClientRecord*) override {
    periods++;
    audio_.SetClientBuffers(stream_, out_.data(), in_.data(), kFrames);
  }
  void OnClientStatus(ClientRecord*, ULONG code) override {
    if (code == kClientStatusLate) ++late;
  }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG) override { return kStreamOk; }
  std::atomic<int> periods{0}, late{0};

 private:
  static constexpr ULONG kFrames = 256;
  AudioInterface& audio_;
  ClientStream* stream_ = nullptr;
  std::vector<std::vector<BYTE>> outputs_, inputs_;
  std::vector<BYTE*> out_, in_;
};

// The run program's way of streaming: a client of the started device's
// audio interface, on the virtual clock here.
TEST_F(MachineBootTest, TheBootedDeviceStreams) {
  Sim::Machine* machine = Boot();
  ASSERT_NE(machine, nullptr);
  DeviceObject* device = machine->DriverDevice();
  ASSERT_NE(device, nullptr);
  Reader reader(*device->audio);
  bool started = false;
  machine->RunDriver([&] { started = reader.Start(); });
  ASSERT_TRUE(started);
  Sim::Clock& clock = Sim::Clock::Instance();
  for (int i = 0; i < 8000; ++i) {
    clock.WaitIdle();
    clock.Advance(Sim::kMicroframe);
  }
  clock.WaitIdle();
  // A second of the device's own engine over the bus: every period reaches
  // the client in time, the controller plays and records without a gap.
  EXPECT_TRUE(machine->DeviceState().streaming);
  EXPECT_GE(reader.periods.load(), 44100 / 256 - 6);
  EXPECT_EQ(reader.late.load(), 0);
  SimUsb::OutStats out = machine->Controller()->Streaming().Out();
  EXPECT_TRUE(out.playing);
  EXPECT_EQ(out.underruns, 0u);
  EXPECT_GE(machine->Controller()->Streaming().In().frames, 43000u);
  machine->RunDriver([&] { reader.Stop(); });
}

}  // namespace
