// Discovery over controllers on the simulated machine: enumeration through
// the client library, opening the control filters, the clock master, the
// channel maps, devices in use, and unplug and re-plug.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AsioMultiDevice.h"
#include "AsioTestMachine.h"
#include "ChannelMapChecks.h"
#include "ObjectBase/ParamValues.h"

namespace {

using AsioTest::AsioTestMachine;
using AsioTest::ExpectContiguous;
using AsioTest::WaitFor;
using Vantor::AsioMultiDevice;

struct Object {
  AsioMultiDevice* p;
  Object() : p(new AsioMultiDevice(nullptr)) { p->NonDelegatingAddRef(); }
  ~Object() { p->NonDelegatingRelease(); }
  AsioMultiDevice* operator->() { return p; }
};

TEST(Discovery, TwoControllersOpenWithSlotZeroAsClockMaster) {
  AsioTestMachine machine;
  machine.Add(4, 6);
  machine.Add(2, 8);
  Object o;
  ASSERT_TRUE(o->Constructed());
  EXPECT_EQ(o->DevicesFound(), 2);
  EXPECT_EQ(o->ClockMaster(), 0);
  EXPECT_TRUE(o->Slot(0).active && o->Slot(1).active);
  EXPECT_EQ(o->init(nullptr), ASIOTrue);
  ExpectContiguous(o.p, {{0, 4}, {1, 2}}, true);
  ExpectContiguous(o.p, {{0, 6}, {1, 8}}, false);
  EXPECT_EQ(o->BufferSize(), 512u);
  EXPECT_EQ(o->KeptSampleRate(), 48000.0);
  // Each device got the kept rate, had its events cleared and heard -241
  // and -240 false.
  for (size_t i = 0; i < 2; ++i) {
    AsioTest::ControlFilterDouble& f = *machine.At(i).filter;
    auto rates = f.SentOf(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(f.SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS).size(), 1u);
    auto sets = machine.At(i).door->Sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, -241);
    EXPECT_EQ(sets[1].id, -240);
    EXPECT_EQ(sets[0].value, Sim::DoorValue::Bool(false));
  }
}

TEST(Discovery, ASecondOpenerFindsTheDevicesInUse) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  machine.Add(2, 2);
  Object first;
  ASSERT_TRUE(first->Constructed());
  {
    Object second;
    EXPECT_FALSE(second->Constructed());
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    char text[124];
    second->getErrorMessage(text);
    EXPECT_STREQ(text, "No hardware found or already in use!");
  }
  EXPECT_TRUE(first->Slot(0).handle.IsOpen());
  EXPECT_EQ(machine.At(0).filter->handlesOpen, 1);
}

TEST(Discovery, SlotsThatDoNotOpenOrHaveNoChannels) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  machine.Add(0, 0);  // reports no channels
  machine.Add(4, 4);
  machine.Add(2, 2, false);  // no LastPath: skipped
  machine.Add(6, 6);
  machine.Add(8, 8);  // a fifth device with a LastPath: not taken
  machine.At(0).filter->blockOpens = true;
  Object o;
  ASSERT_TRUE(o->Constructed());
  EXPECT_EQ(o->DevicesFound(), 4);
  EXPECT_EQ(o->ClockMaster(), 3);  // slot 0 did not open: the last slot that opened
  EXPECT_FALSE(o->Slot(0).active);
  EXPECT_FALSE(o->Slot(1).active);
  EXPECT_EQ(machine.At(1).filter->handlesOpen, 0);  // closed again
  ExpectContiguous(o.p, {{2, 4}, {3, 6}}, true);
  EXPECT_EQ(machine.At(5).filter->opens, 0);
}

TEST(Discovery, ChannelCountsAreClampedToTheBufferRecord) {
  AsioTestMachine machine;
  for (int i = 0; i < 4; ++i) machine.Add(36, 30);
  Object o;
  ASSERT_TRUE(o->Constructed());
  ExpectContiguous(o.p, {{0, 20}, {1, 20}, {2, 20}, {3, 20}}, true);
  ExpectContiguous(o.p, {{0, 20}, {1, 20}, {2, 20}, {3, 20}}, false);
}

TEST(Discovery, ADeviceRefusingTheRateFailsConstruction) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  machine.Add(2, 2).filter->refusedRates = {48000};
  Object o;
  EXPECT_FALSE(o->Constructed());
  auto boxes = KrWin32::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Kelvra ASIO driver");
  EXPECT_EQ(boxes[0].text,
            "The ASIO sample rate is not supported by one of the interfaces!\n"
            "Please check your sync settings in the Control Panel.");
  EXPECT_EQ(machine.At(0).filter->handlesOpen, 0);
}

TEST(Discovery, WithoutARateToKeepNoDeviceIsRefused) {
  AsioTestMachine machine;
  machine.Add(2, 2).filter->refuse[{AsioTest::ControlFilterDouble::kDriverControl,
                                    KSPROPERTY_DRIVERCONTROL_RATE_LIST}] = true;
  Object o;
  EXPECT_TRUE(o->Constructed());
  EXPECT_EQ(o->KeptSampleRate(), 0.0);
  EXPECT_TRUE(machine.At(0).filter->SentOf(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE).empty());
  EXPECT_TRUE(KrWin32::MessageBoxes().empty());
}

TEST(Discovery, NotReadyOrWithoutTheLibrary) {
  {
    AsioTestMachine machine;
    machine.Add(2, 2).filter->ready = 0;
    Object o;
    EXPECT_FALSE(o->Constructed());
    EXPECT_EQ(machine.At(0).filter->handlesOpen, 0);
  }
  {
    AsioTestMachine machine;
    machine.Add(2, 2);
    KrWin32::SetModuleAbsent("Ferrant.dll", true);
    Object o;
    KrWin32::SetModuleAbsent("Ferrant.dll", false);
    EXPECT_FALSE(o->Constructed());
    EXPECT_EQ(o->DevicesFound(), 0);
  }
}

// LastPath fills at most 259 bytes with its terminator; a value of 260
// bytes counts as too long, and a device with one is skipped.
TEST(Discovery, LastPathLengths) {
  AsioTestMachine machine;
  std::string prefix = "\\\\?\\usb#long#";
  std::string fits = prefix + std::string(258 - prefix.size(), 'a');      // 259 bytes stored
  std::string tooLong = prefix + std::string(259 - prefix.size(), 'b');   // 260 bytes stored
  machine.Add(2, 2, true, tooLong);
  machine.Add(4, 4, true, fits);
  Object o;
  ASSERT_TRUE(o->Constructed());
  EXPECT_EQ(o->DevicesFound(), 1);
  EXPECT_STREQ(o->Slot(0).path, fits.c_str());
  EXPECT_EQ(machine.At(0).filter->opens, 0);
  ExpectContiguous(o.p, {{0, 4}}, true);
}

// A device that cannot take the reset event could not ask for a reset.
TEST(Discovery, AFailedResetEventRegistrationFailsConstruction) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  machine.Add(2, 2).filter->refuse[{AsioTest::ControlFilterDouble::kDriverControl,
                                    KSPROPERTY_DRIVERCONTROL_RESET_EVENT}] = true;
  Object o;
  EXPECT_FALSE(o->Constructed());
  EXPECT_EQ(o->init(nullptr), ASIOFalse);
  EXPECT_EQ(machine.At(0).filter->resetEvent, nullptr);  // released again
  EXPECT_EQ(machine.At(0).filter->handlesOpen, 0);
}

std::atomic<ASIOLong> g_resetRequests{0};
ASIOLong CountResets(ASIOLong selector, ASIOLong, void*, double*) {
  if (selector == kAsioResetRequest) ++g_resetRequests;
  return 0;
}

TEST(Discovery, UnplugAndReplugReopenWithTheMapsRight) {
  AsioTestMachine machine;
  machine.Add(4, 6);
  machine.Add(2, 8);
  Object o;
  ASSERT_TRUE(o->Constructed());
  ASSERT_EQ(o->init(nullptr), ASIOTrue);
  ASIOCallbacks callbacks{nullptr, nullptr, CountResets, nullptr};
  ASSERT_EQ(o->createBuffers(nullptr, 0, 512, &callbacks), ASE_OK);
  g_resetRequests = 0;

  // The driver's reset event closes every device.
  machine.At(1).Unplug();
  ASSERT_TRUE(WaitFor([&] {
    return !o->Slot(0).active && !o->Slot(1).active && machine.At(0).filter->handlesOpen == 0 &&
           machine.At(1).filter->handlesOpen == 0;
  }));
  // The reset thread asks the host once the devices are closed.
  EXPECT_TRUE(WaitFor([&] { return g_resetRequests == 1; }));

  // The device comes back: its -2 notice reopens its slot alone.
  machine.At(1).Replug();
  ASSERT_TRUE(WaitFor([&] { return o->Slot(1).active != 0; }));
  EXPECT_TRUE(WaitFor([&] { return g_resetRequests == 2; }));
  EXPECT_FALSE(o->Slot(0).active);
  ExpectContiguous(o.p, {{1, 2}}, true);
  ExpectContiguous(o.p, {{1, 8}}, false);

  // A notice for the other one: both again, totals not doubled.
  Sim::DeviceDoor::Instance().NotifyAttachChanged(machine.At(0).token, false);
  Sim::DeviceDoor::Instance().NotifyAttachChanged(machine.At(0).token, true);
  ASSERT_TRUE(WaitFor([&] { return o->Slot(0).active != 0; }));
  ExpectContiguous(o.p, {{0, 4}, {1, 2}}, true);
  ExpectContiguous(o.p, {{0, 6}, {1, 8}}, false);
}

// The client library's thread keeps reporting a device while the object is
// released: the notices are taken under the object's lock and ignored once
// destruction has begun.
TEST(Discovery, NoticesWhileTheObjectGoes) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  machine.Add(2, 2).filter->blockOpens = true;  // its slot stays inactive
  for (int round = 0; round < 5; ++round) {
    auto* o = new AsioMultiDevice(nullptr);
    o->NonDelegatingAddRef();
    ASSERT_TRUE(o->Constructed());
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
      while (!stop) {
        Sim::DeviceDoor::Instance().NotifyAttachChanged(machine.At(1).token, false);
        Sim::DeviceDoor::Instance().NotifyAttachChanged(machine.At(1).token, true);
        std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(o->NonDelegatingRelease(), 0u);
    stop = true;
    notifier.join();
    EXPECT_EQ(machine.At(0).filter->handlesOpen, 0);
  }
}

TEST(Discovery, NoticesThatChangeNothing) {
  AsioTestMachine machine;
  machine.Add(2, 2);
  Object o;
  ASSERT_TRUE(o->Constructed());
  int opens = machine.At(0).filter->opens;
  auto packet = [](int32_t id, bool value) {
    ZQ::ParamValue v(id, ZQ::Variant(value));
    ZQ::Variant p;
    p.PackParamValues(&v, 1);
    return p;
  };
  ZQ::Variant id = o->Slot(0).id;
  ZQ::Variant other("nobody");
  ZQ::Variant attached = packet(-2, true);
  ZQ::Variant away = packet(-2, false);
  ZQ::Variant unrelated = packet(5, true);
  ZQ::Variant garbage;
  uint8_t junk[7] = {1, 2, 3, 4, 5, 6, 7};
  garbage.Set(ZQ::Variant::kPacked, junk, sizeof junk);
  AsioMultiDevice::OnDeviceNotification(o.p, &id, &away);
  AsioMultiDevice::OnDeviceNotification(o.p, &id, &unrelated);
  AsioMultiDevice::OnDeviceNotification(o.p, &id, &garbage);
  AsioMultiDevice::OnDeviceNotification(o.p, &other, &attached);
  AsioMultiDevice::OnDeviceNotification(o.p, &id, &attached);  // the slot is active already
  AsioMultiDevice::OnDeviceNotification(nullptr, &id, &attached);
  EXPECT_EQ(machine.At(0).filter->opens, opens);
  ExpectContiguous(o.p, {{0, 2}}, true);
}

}  // namespace
