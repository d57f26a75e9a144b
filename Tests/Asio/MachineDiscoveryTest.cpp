// Discovery against the booted machine with two real controllers: the ASIO
// driver object finds them through the client library and the installer's
// LastPath, opens the streaming driver's control filters, and follows an
// unplug and a re-plug through the driver's reset event and the library's
// notice. Everything runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "AsioMultiDevice.h"
#include "AsioTestMachine.h"
#include "ChannelMapChecks.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimMachine.h"

namespace {

using AsioTest::ExpectContiguous;
using Vantor::AsioMultiDevice;

std::atomic<int> g_resetRequests{0};
ASIOLong CountResets(ASIOLong selector, ASIOLong, void*, double*) {
  if (selector == kAsioResetRequest) ++g_resetRequests;
  return 0;
}

class MachineDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client library stays loaded for the whole program (see
    // AsioTestMachine).
    static HMODULE pinned = LoadLibraryA("Ferrant.dll");
    (void)pinned;
    Sim::DeviceDoor::Instance().Clear();
    KrWin32::ClearMessageBoxes();
    Sim::MachineOptions options;
    options.controllers = 2;
    options.install.softwarePath = AsioTest::AsioTestMachine::ProgramFolder();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine = Sim::Machine::Boot(options, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(machine, nullptr);
    g_resetRequests = 0;
  }
  void TearDown() override {
    auto left = Sim::Machine::Shutdown();
    for (const auto& [tag, usage] : left) ADD_FAILURE() << std::hex << "pool tag " << tag << ": " << usage.blocks;
    Sim::UninstallSoftware();
  }

  // The object is made and released on a thread of its own while the
  // clock moves: its requests wait for the controllers' answers.
  AsioMultiDevice* Create() {
    AsioMultiDevice* o = nullptr;
    machine->RunDriver([&] {
      o = new AsioMultiDevice(nullptr);
      o->NonDelegatingAddRef();
    });
    return o;
  }
  // Initialised, with buffers and the host's callbacks (no channels
  // asked for): reset requests are counted. Null on any failure.
  AsioMultiDevice* CreateWithBuffers() {
    AsioMultiDevice* o = Create();
    if (!o) return nullptr;
    bool ready = false;
    machine->RunDriver([&] {
      ready = o->Constructed() && o->init(nullptr) == ASIOTrue &&
              o->createBuffers(nullptr, 0, 512, &callbacks_) == ASE_OK;
    });
    if (!ready) Release(o);
    return ready ? o : nullptr;
  }
  void Release(AsioMultiDevice* o) {
    machine->RunDriver([&] { o->NonDelegatingRelease(); });
  }
  // Moves the clock until cond holds: the ASIO driver's and the client
  // library's threads work in real time meanwhile, so the wait is bounded by
  // real time (a loaded machine is slow, not wrong).
  static bool Until(const std::function<bool()>& cond) {
    Sim::Clock& clock = Sim::Clock::Instance();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      clock.Advance(Sim::kMillisecond);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return cond();
  }
  static ULONG Clamped(ULONG count) { return std::min<ULONG>(count, Vantor::kMaxSlotChannels); }

  Sim::Machine* machine = nullptr;
  ASIOCallbacks callbacks_{nullptr, nullptr, CountResets, nullptr};
};

TEST_F(MachineDiscovery, BothControllersOpenAndASecondOpenerFindsThemInUse) {
  // Left on by an earlier client: the new object turns both off.
  for (int i = 0; i < 2; ++i)
    for (int32_t id : {-241, -240})
      ASSERT_EQ(Sim::DeviceDoor::Instance().Find(machine->Identity(i))->SetParam(id, {}, Sim::DoorValue::Bool(true)),
                Sim::kDoorOk);
  AsioMultiDevice* o = Create();
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->Constructed());
  EXPECT_EQ(o->DevicesFound(), 2);
  EXPECT_EQ(o->ClockMaster(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(o->Slot(i).active);
    EXPECT_STREQ(o->Slot(i).path, machine->ControlFilterPath(i).c_str());
    EXPECT_GT(o->Slot(i).info.InputChannels + o->Slot(i).info.OutputChannels, 0u);
  }
  const ULONG in0 = Clamped(o->Slot(0).info.InputChannels), in1 = Clamped(o->Slot(1).info.InputChannels);
  const ULONG out0 = Clamped(o->Slot(0).info.OutputChannels), out1 = Clamped(o->Slot(1).info.OutputChannels);
  ExpectContiguous(o, {{0, in0}, {1, in1}}, true);
  ExpectContiguous(o, {{0, out0}, {1, out1}}, false);
  // Each device heard -241 and -240 false through the side door.
  for (int i = 0; i < 2; ++i) {
    auto door = Sim::DeviceDoor::Instance().Find(machine->Identity(i));
    ASSERT_NE(door, nullptr);
    for (int32_t id : {-241, -240}) {
      Sim::DoorValue value;
      EXPECT_EQ(door->GetParam(id, {}, &value), Sim::kDoorOk);
      EXPECT_EQ(value, Sim::DoorValue::Bool(false));
    }
  }

  AsioMultiDevice* second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Constructed());
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
  char text[124];
  second->getErrorMessage(text);
  EXPECT_STREQ(text, "No hardware found or already in use!");
  Release(second);
  // The first keeps both devices.
  EXPECT_TRUE(o->Slot(0).handle.IsOpen() && o->Slot(1).handle.IsOpen());
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(0)->PhysicalDevice()), 1u);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(1)->PhysicalDevice()), 1u);
  Release(o);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(0)->PhysicalDevice()), 0u);
}

// Every device closed (as a reset closes them), then each controller comes
// and goes: its notice reopens its slot alone and the host is asked for a
// reset; the totals and maps are those of the open slots, counted once.
TEST_F(MachineDiscovery, ReplugNoticesReopenWithTheMapsRight) {
  AsioMultiDevice* o = CreateWithBuffers();
  ASSERT_NE(o, nullptr);
  const ULONG in0 = Clamped(o->Slot(0).info.InputChannels), in1 = Clamped(o->Slot(1).info.InputChannels);
  const ULONG out0 = Clamped(o->Slot(0).info.OutputChannels), out1 = Clamped(o->Slot(1).info.OutputChannels);
  machine->RunDriver([&] { o->CloseAllDevices(); });
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(0)->PhysicalDevice()), 0u);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(1)->PhysicalDevice()), 0u);

  machine->Unplug(1);
  ASSERT_EQ(machine->Plug(1), STATUS_SUCCESS);
  ASSERT_EQ(machine->ControlFilterPath(1), o->Slot(1).path);
  ASSERT_TRUE(Until([&] { return o->Slot(1).active != 0 && g_resetRequests == 1; }));
  EXPECT_FALSE(o->Slot(0).active);
  ExpectContiguous(o, {{1, in1}}, true);
  ExpectContiguous(o, {{1, out1}}, false);

  machine->Unplug(0);
  ASSERT_EQ(machine->Plug(0), STATUS_SUCCESS);
  ASSERT_TRUE(Until([&] { return o->Slot(0).active != 0 && g_resetRequests == 2; }));
  ExpectContiguous(o, {{0, in0}, {1, in1}}, true);
  ExpectContiguous(o, {{0, out0}, {1, out1}}, false);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(0)->PhysicalDevice()), 1u);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(1)->PhysicalDevice()), 1u);

  machine->RunDriver([&] { o->disposeBuffers(); });
  Release(o);
}

// The whole road of an unplug with the devices open: the driver's reset
// event closes every device, the host is asked for a reset, and the
// re-plugged controller's notice reopens its slot (the woken reset thread
// closes the opens while the driver still walks them to set their events).
TEST_F(MachineDiscovery, UnplugWithTheDevicesOpenGoesThroughTheResetEvent) {
  AsioMultiDevice* o = CreateWithBuffers();
  ASSERT_NE(o, nullptr);
  const ULONG in1 = Clamped(o->Slot(1).info.InputChannels), out1 = Clamped(o->Slot(1).info.OutputChannels);

  machine->Unplug(1);
  ASSERT_TRUE(Until([&] { return g_resetRequests == 1; }));
  EXPECT_FALSE(o->Slot(0).active || o->Slot(1).active);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(0)->PhysicalDevice()), 0u);

  ASSERT_EQ(machine->Plug(1), STATUS_SUCCESS);
  ASSERT_TRUE(Until([&] { return o->Slot(1).active != 0 && g_resetRequests == 2; }));
  EXPECT_FALSE(o->Slot(0).active);
  ExpectContiguous(o, {{1, in1}}, true);
  ExpectContiguous(o, {{1, out1}}, false);

  machine->RunDriver([&] { o->disposeBuffers(); });
  Release(o);
}

// A controller that is away when the object is made keeps its slot (its
// LastPath stays), unopened; plugged in, its notice opens it. The host
// looks once it is told to reset: the slot is opened on the client
// library's thread, and is whole only when that tells the host.
TEST_F(MachineDiscovery, AControllerAwayAtTheStartOpensWhenPlugged) {
  machine->Unplug(1);
  AsioMultiDevice* o = CreateWithBuffers();
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->Constructed());
  EXPECT_EQ(o->DevicesFound(), 2);
  EXPECT_EQ(o->ClockMaster(), 0);
  EXPECT_TRUE(o->Slot(0).active);
  EXPECT_FALSE(o->Slot(1).active);
  const ULONG in0 = Clamped(o->Slot(0).info.InputChannels), out0 = Clamped(o->Slot(0).info.OutputChannels);
  ExpectContiguous(o, {{0, in0}}, true);
  ExpectContiguous(o, {{0, out0}}, false);

  ASSERT_EQ(machine->Plug(1), STATUS_SUCCESS);
  ASSERT_TRUE(Until([&] { return o->Slot(1).active != 0 && g_resetRequests == 1; }));
  const ULONG in1 = Clamped(o->Slot(1).info.InputChannels), out1 = Clamped(o->Slot(1).info.OutputChannels);
  EXPECT_GT(in1 + out1, 0u);
  ExpectContiguous(o, {{0, in0}, {1, in1}}, true);
  ExpectContiguous(o, {{0, out0}, {1, out1}}, false);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(1)->PhysicalDevice()), 1u);
  machine->RunDriver([&] { o->disposeBuffers(); });
  Release(o);
  EXPECT_EQ(KrKernel::OpenFileCount(machine->Bus(1)->PhysicalDevice()), 0u);
}

}  // namespace
