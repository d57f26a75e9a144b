// The device handle's in-flight count and the request operations' wire form.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AsioMultiDevice.h"
#include "AsioTestMachine.h"
#include "DeviceHandle.h"
#include "SimClock.h"
#include "mmsystem.h"

namespace {

using Vantor::DeviceHandle;

// A control filter whose requests can be held inside the driver.
class HoldingFilter {
 public:
  static constexpr const char* kPath = "\\\\?\\test#holding#1#{f4032bc1-5036-4556-a305-7022ad85a20f}";
  HoldingFilter() {
    KrWin32::DeviceHandlers h;
    h.open = [this](const std::string&, DWORD, DWORD, void**) -> DWORD {
      ++opens;
      return ERROR_SUCCESS;
    };
    h.close = [this](void*) { ++closes; };
    h.ioctl = [this](void*, DWORD, const void*, DWORD, void*, DWORD, DWORD*) -> DWORD {
      ++ioctls;
      // Counting in and notifying lets WaitInside see the request, and the wait gives up the mutex
      // so that Hold and further requests can get in. With hold false the request passes straight
      // through.
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait(lock, [this] { return !hold; });
      --inside;
      return ERROR_SUCCESS;
    };
    KrWin32::RegisterDevicePath(kPath, h);
  }
  ~HoldingFilter() { KrWin32::UnregisterDevicePath(kPath); }
  void Hold(bool on) {
    std::lock_guard lock(mutex);
    hold = on;
    changed.notify_all();
  }
  // Call Hold(true) first: without it a request can enter and leave before this thread looks, and
  // the wait, which has no timeout, would not end.
  void WaitInside(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside >= n; });
  }

  std::atomic<int> opens{0}, closes{0}, ioctls{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int inside = 0;
};

// The filter writes no reply, so the result alone matters: false for a closed handle, and also for
// a request whose handle was released while it ran.
bool Call(DeviceHandle& h) {
  DriverControl::PropertyHeader p{KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_STATUS, KSPROPERTY_TYPE_GET};
  ULONG bits = 0;
  return h.PropertyCall(&p, sizeof p, &bits, sizeof bits);
}

TEST(DeviceHandle, OpensWithoutSharingAndFailsClosed) {
  HoldingFilter filter;
  DeviceHandle a, b;
  ASSERT_TRUE(a.Open(HoldingFilter::kPath));
  EXPECT_EQ(a.InFlightCount(), 1);
  EXPECT_FALSE(b.Open(HoldingFilter::kPath));  // already open elsewhere
  EXPECT_FALSE(b.IsOpen());
  int before = filter.ioctls;
  EXPECT_FALSE(Call(b));  // a closed slot never reaches the system
  EXPECT_EQ(filter.ioctls, before);
  EXPECT_TRUE(Call(a));
  EXPECT_EQ(a.Release(), 0);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(a.Release(), 0);  // twice: nothing more
  EXPECT_EQ(filter.closes, 1);
  EXPECT_FALSE(b.Open("\\\\?\\test#absent"));
}

TEST(DeviceHandle, ReleaseDuringRequestLetsTheRequestClose) {
  HoldingFilter filter;
  DeviceHandle h;
  ASSERT_TRUE(h.Open(HoldingFilter::kPath));
  filter.Hold(true);
  auto running = std::async(std::launch::async, [&] { return Call(h); });
  // The async task may not have started yet; the count is settled only once the request is inside
  // the filter.
  filter.WaitInside(1);
  EXPECT_EQ(h.InFlightCount(), 2);
  // 2 - 1 leaves the request's count, so the handle stays open. The second Release finds no
  // opener's reference to drop and must not take the request's, which would close the handle under
  // it.
  EXPECT_EQ(h.Release(), 1);  // the running request's count
  EXPECT_TRUE(h.IsOpen());
  EXPECT_EQ(h.Release(), 0);  // the opener's reference is gone already
  EXPECT_EQ(filter.closes, 0);
  filter.Hold(false);
  EXPECT_FALSE(running.get());  // released while it ran
  EXPECT_FALSE(h.IsOpen());
  EXPECT_EQ(filter.closes, 1);
  EXPECT_FALSE(Call(h));
}

TEST(DeviceHandle, ReopenWaitsForTheOldRequestsAndStartsAFreshCount) {
  HoldingFilter filter;
  DeviceHandle h;
  ASSERT_TRUE(h.Open(HoldingFilter::kPath));
  filter.Hold(true);
  auto running = std::async(std::launch::async, [&] { return Call(h); });
  filter.WaitInside(1);
  // No Release comes before this Open: it gives up the old opener's reference itself, which is why
  // the held request later ends with false.
  auto reopened = std::async(std::launch::async, [&] { return h.Open(HoldingFilter::kPath); });
  // The wait is in real time while the simulated clock stands still, so the reopen bound cannot
  // expire here.
  EXPECT_EQ(reopened.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  filter.Hold(false);
  EXPECT_FALSE(running.get());
  ASSERT_TRUE(reopened.get());
  EXPECT_EQ(filter.opens, 2);
  EXPECT_EQ(filter.closes, 1);
  EXPECT_EQ(h.InFlightCount(), 1);  // the old request's end did not touch the new count
  EXPECT_TRUE(Call(h));
  EXPECT_EQ(h.Release(), 0);
  EXPECT_EQ(filter.closes, 2);
}

TEST(DeviceHandle, ReopenFailsWhenAnOldRequestOutlivesTheBound) {
  HoldingFilter filter;
  DeviceHandle h;
  ASSERT_TRUE(h.Open(HoldingFilter::kPath));
  filter.Hold(true);
  auto running = std::async(std::launch::async, [&] { return Call(h); });
  filter.WaitInside(1);
  auto reopened = std::async(std::launch::async, [&] { return h.Open(HoldingFilter::kPath); });
  // The simulated clock passes the bound (again, should the open not have
  // begun its wait yet) while the old request stays inside the driver.
  bool ended = false;
  // Each round advances the simulated clock by one full bound and gives the opener 20 ms of real
  // time to notice, about one second at most.
  for (int i = 0; i < 50 && !ended; ++i) {
    Sim::Clock::Instance().Advance(DeviceHandle::kReopenWaitMilliseconds * Sim::kMillisecond);
    ended = reopened.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  }
  EXPECT_TRUE(ended);
  // The request has to be let go before running.get() below, which would otherwise block for good.
  filter.Hold(false);
  EXPECT_FALSE(reopened.get());
  EXPECT_FALSE(h.IsOpen());
  EXPECT_EQ(filter.opens, 1);
  EXPECT_FALSE(running.get());  // the old request still closes its handle
  EXPECT_EQ(filter.closes, 1);
  ASSERT_TRUE(h.Open(HoldingFilter::kPath));  // and the next open succeeds
  EXPECT_EQ(h.Release(), 0);
}

TEST(DeviceHandle, ConcurrentRequestsAndReleaseCloseExactlyOnce) {
  HoldingFilter filter;
  for (int round = 0; round < 20; ++round) {
    DeviceHandle h;
    ASSERT_TRUE(h.Open(HoldingFilter::kPath));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) Call(h);
      });
    go = true;
    std::this_thread::yield();
    h.Release();
    // The last request to finish may be the one that closes the handle, so the checks wait for all
    // threads.
    for (auto& t : threads) t.join();
    EXPECT_FALSE(h.IsOpen());
    // The filter outlives the rounds and its count adds up: 1 after the first, 20 after the last.
    EXPECT_EQ(filter.closes, round + 1);
  }
}

TEST(DriverLink, AsioSystemTimeSplitsNanoseconds) {
  Sim::Clock::Instance().Advance(5000 * Sim::kMillisecond);
  DWORD ms = timeGetTime();
  ASIOTimeStamp t = Vantor::GetAsioSystemTime();
  // hi counts units of 2^32 ns and lo holds the rest: 5000 ms is 5000000000 ns, giving hi 1 and lo
  // 705032704. A DWORD of milliseconds times 1e6 stays below 2^53, so the double is exact and
  // EXPECT_EQ can compare it.
  double nanos = static_cast<double>(ms) * 1e6;
  EXPECT_EQ(static_cast<double>(t.hi) * 4294967296.0 + t.lo, nanos);
  EXPECT_EQ(t.hi, static_cast<ULONG>(nanos / 4294967296.0));
}

// The library path: values longer than a path are missing; the result is
// computed once, from several threads alike.
TEST(DriverLink, RegistryPathsAndTheirCache) {
  AsioTest::AsioTestMachine machine(false);
  Sim::InstallSettings settings;
  settings.softwarePath = "C:\\" + std::string(259, 'x');
  Sim::InstallSoftware(settings);
  char path[Vantor::kPathSize];
  EXPECT_FALSE(Vantor::GetInterfaceLibraryPath(path, sizeof path));
  EXPECT_STREQ(path, "");
  ASSERT_TRUE(Vantor::GetClientLibraryPath(path, sizeof path));  // beside this module
  EXPECT_EQ(std::string(path), AsioTest::AsioTestMachine::ProgramFolder() + "\\Ferrant.dll");

  // The lookup that failed above must not have been cached, or the threads below would not get the
  // new path.
  settings.softwarePath = AsioTest::AsioTestMachine::ProgramFolder();
  Sim::InstallSoftware(settings);
  const std::string expected = settings.softwarePath + "\\Ferrant.dll";
  // Sized in advance, so each thread writes its own element without a lock; a failed lookup leaves
  // an empty string, which fails the comparison.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&seen, t] {
      char p[Vantor::kPathSize];
      if (Vantor::GetInterfaceLibraryPath(p, sizeof p)) seen[t] = p;
    });
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
  settings.softwarePath = "D:\\Elsewhere";
  Sim::InstallSoftware(settings);
  ASSERT_TRUE(Vantor::GetInterfaceLibraryPath(path, sizeof path));
  EXPECT_EQ(std::string(path), expected);  // kept for the process
  char small[8];
  // A buffer too small gives a failure and an empty string, not a cut path, even when the result
  // is cached.
  EXPECT_FALSE(Vantor::GetInterfaceLibraryPath(small, sizeof small));
  EXPECT_STREQ(small, "");
}

// The wire form of the requests, as the control filter receives them.
TEST(DriverLink, RequestsCarryTheSharedLayouts) {
  AsioTest::AsioTestMachine machine;
  AsioTest::Controller& c = machine.Add(4, 4);
  auto* object = new Vantor::AsioMultiDevice(nullptr);
  object->NonDelegatingAddRef();
  ASSERT_TRUE(object->Constructed());
  AsioTest::ControlFilterDouble& f = *c.filter;

  auto resets = f.SentOf(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RESET_EVENT);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].outSize, 8u);  // the 8-byte record, also from a 32-bit build
  EXPECT_EQ(resets[0].inSize, 24u);

  // Drops what construction sent, so the counts of 1 below belong to the single calls made here.
  f.ClearSent();
  char name[32];
  // 99 differs from the expected group, so a call that left it unset would show. Channel 3 is
  // counted from 0: its name ends in 4 and its group is 3 / 2 = 1.
  ULONG group = 99;
  ASSERT_TRUE(object->KsGetInputChannelInfo(3, name, &group));
  EXPECT_STREQ(name, "KR4400 In 4");
  EXPECT_EQ(group, 1u);
  auto infos = f.SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].inSize, 32u);
  EXPECT_EQ(infos[0].index, 3u);
  EXPECT_EQ(infos[0].outSize, 132u);
  // Four inputs make 3 the last valid channel; a failed call also empties the name left by the
  // earlier one.
  EXPECT_FALSE(object->KsGetInputChannelInfo(4, name, &group));  // beyond the map
  EXPECT_STREQ(name, "");

  ASSERT_TRUE(object->KsSetClockSource(0, 0));
  auto clocks = f.SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES);
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_EQ(clocks[0].flags, KSPROPERTY_TYPE_SET);
  EXPECT_EQ(clocks[0].outSize, 580u);
  EXPECT_FALSE(object->KsGetVersion(7, nullptr));  // no such slot
  object->NonDelegatingRelease();
}

}  // namespace
