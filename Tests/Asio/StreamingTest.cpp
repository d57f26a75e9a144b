// Streaming against the control-filter double playing the driver's direct
// client on the simulated clock: the order of the half events, the position
// and time given to the host, the status bits and their messages, start and
// stop, the streaming thread's scheduling, the work queue, and a surprise
// removal while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AsioMultiDevice.h"
#include "AsioTestMachine.h"
#include "avrt.h"

namespace {

using AsioTest::AsioTestMachine;
using AsioTest::ControlFilterDouble;
using Vantor::AsioMultiDevice;
using Vantor::FourCC;

// The host: what its callbacks were given, and what they do.
struct Host {
  std::mutex mutex;
  std::vector<ASIOLong> halves;
  std::vector<ULONG64> positions;  // ASIOTime sample positions
  std::vector<ULONG64> systemTimes;
  std::vector<ASIOULong> flags;  // ASIOTime time-info flags
  std::vector<std::pair<ASIOLong, ASIOLong>> messages;  // {selector, value} of 3, 4 and the vendor codes
  bool timeInfo = false;
  std::atomic<DWORD> threadId{0};
  std::function<void(ASIOLong half)> onSwitch;
  std::function<ASIOLong(ASIOLong selector, ASIOLong value)> onMessage;

  std::vector<ASIOLong> Halves() {
    std::lock_guard lock(mutex);
    return halves;
  }
  std::vector<std::pair<ASIOLong, ASIOLong>> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
};
Host* g_host = nullptr;

void Switched(ASIOLong half) {
  g_host->threadId = GetCurrentThreadId();
  {
    std::lock_guard lock(g_host->mutex);
    g_host->halves.push_back(half);
  }
  if (g_host->onSwitch) g_host->onSwitch(half);
}
void BufferSwitch(ASIOLong half, ASIOBool) { Switched(half); }
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, ASIOLong half, ASIOBool) {
  {
    std::lock_guard lock(g_host->mutex);
    g_host->positions.push_back((static_cast<ULONG64>(time->timeInfo.samplePosition.hi) << 32) |
                                time->timeInfo.samplePosition.lo);
    g_host->systemTimes.push_back((static_cast<ULONG64>(time->timeInfo.systemTime.hi) << 32) |
                                  time->timeInfo.systemTime.lo);
    g_host->flags.push_back(time->timeInfo.flags);
  }
  Switched(half);
  return time;
}
ASIOLong Message(ASIOLong selector, ASIOLong value, void*, double*) {
  if (selector == kAsioSupportsTimeInfo) return g_host->timeInfo ? 1 : 0;
  if (selector != kAsioResetRequest && selector != kAsioBufferSizeChange && selector != kAsioLatenciesChanged &&
      selector < 200)
    return 0;
  {
    std::lock_guard lock(g_host->mutex);
    g_host->messages.emplace_back(selector, value);
  }
  return g_host->onMessage ? g_host->onMessage(selector, value) : 1;
}
void RateChanged(ASIOSampleRate) {}

void Settle() { Sim::Clock::Instance().WaitIdle(); }

// Holds a work queue's worker in an item until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  // Returns once the worker is inside the item.
  void Block(Vantor::WorkQueue& queue) {
    queue.Post(
        [](void* context, uint64_t, uint64_t, uint64_t) {
          auto* g = static_cast<Gate*>(context);
          std::unique_lock lock(g->mutex);
          g->entered = true;
          g->cv.notify_all();
          g->cv.wait(lock, [&] { return g->open; });
        },
        this, 0);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override { g_host = &host; }
  void Open(bool withCallbacks = true) {
    machine.Add(2, 2);
    F().autoPeriods = false;
    object = new AsioMultiDevice(nullptr);
    object->NonDelegatingAddRef();
    ASSERT_TRUE(object->Constructed());
    ASSERT_EQ(object->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(object->createBuffers(infos, 2, 512, withCallbacks ? &callbacks : nullptr), ASE_OK);
  }
  void TearDown() override {
    if (object) object->NonDelegatingRelease();
    object = nullptr;
    EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
    g_host = nullptr;
  }
  ControlFilterDouble& F() { return *machine.At(0).filter; }
  std::vector<ULONG> Dones() {
    std::lock_guard lock(F().mutex);
    return F().donesReported;
  }

  Host host;
  ASIOCallbacks callbacks{BufferSwitch, RateChanged, Message, BufferSwitchTimeInfo};
  AsioTestMachine machine;
  AsioMultiDevice* object = nullptr;
};

// Each row: the events the double sets from inside the host's n-th buffer
// switch, and the halves the host is given. Start sets the event of half 1.
TEST_F(Streaming, EventOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> setDuringSwitch;
    std::vector<ASIOLong> halves;
  } cases[] = {
      {"in turn", {{0}, {1}}, {0, 1, 0}},
      {"half 1's event again while half 0's is expected", {{1}, {0}}, {0, 0, 1}},
      {"both while half 0's is expected", {{0, 1}}, {0, 1, 0}},
      // E0 wakes while E1 is expected and E1 is set too: E1 goes first, E0
      // is set again and gives the next round.
      {"both while half 1's is expected", {{0}, {0, 1}}, {0, 1, 0, 1}},
      // E0 alone while E1 is expected: taken as it is, E1 stays expected.
      {"half 0's again while half 1's is expected", {{0}, {0}, {1}}, {0, 1, 1, 0}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(host.mutex);
      host.halves.clear();
    }
    {
      std::lock_guard lock(F().mutex);
      F().donesReported.clear();
    }
    size_t n = 0;
    host.onSwitch = [&](ASIOLong) {
      if (n < c.setDuringSwitch.size())
        for (int e : c.setDuringSwitch[n]) F().SetHalfEvent(e);
      ++n;
    };
    ASSERT_EQ(object->start(), ASE_OK);
    Settle();
    EXPECT_EQ(host.Halves(), c.halves);
    // Each half given is reported done once it returned.
    std::vector<ULONG> dones(c.halves.begin(), c.halves.end());
    EXPECT_EQ(Dones(), dones);
    ASSERT_EQ(object->stop(), ASE_OK);
    host.onSwitch = nullptr;
  }
}

TEST_F(Streaming, PositionAndTimeAdvanceByTheBufferPerSwitch) {
  host.timeInfo = true;
  Open();
  F().autoPeriods = true;
  // A rate change is flagged in the next switch only.
  ASSERT_EQ(object->setSampleRate(44100), ASE_OK);
  ASSERT_EQ(object->start(), ASE_OK);
  Sim::Clock::Instance().Advance(3 * F().Period());
  Settle();
  ASSERT_EQ(host.Halves(), (std::vector<ASIOLong>{0, 1, 0, 1}));
  EXPECT_EQ(host.positions, (std::vector<ULONG64>{512, 1024, 1536, 2048}));
  ASIOSamples pos{};
  ASIOTimeStamp stamp{};
  ASSERT_EQ(object->getSamplePosition(&pos, &stamp), ASE_OK);
  EXPECT_EQ((static_cast<ULONG64>(pos.hi) << 32) | pos.lo, 2048u);
  EXPECT_EQ((static_cast<ULONG64>(stamp.hi) << 32) | stamp.lo, host.systemTimes.back());
  EXPECT_GT(host.systemTimes.back(), host.systemTimes.front());
  ASSERT_EQ(host.flags.size(), 4u);
  EXPECT_EQ(host.flags[0] & (kSampleRateChanged | kClockSourceChanged), static_cast<ASIOULong>(kSampleRateChanged));
  EXPECT_EQ(host.flags[1] & (kSampleRateChanged | kClockSourceChanged), 0u);
  EXPECT_EQ(host.flags[1] & kSystemTimeValid, static_cast<ASIOULong>(kSystemTimeValid));

  // Live position: the driver's position and the performance counter, in
  // nanoseconds, at the switch.
  EXPECT_EQ(object->future(FourCC('D', 'g', '0', '3'), nullptr), ASE_SUCCESS);
  Sim::Clock::Instance().Advance(F().Period());
  Settle();
  ASSERT_EQ(host.positions.size(), 5u);
  EXPECT_EQ(host.positions.back(), 4u * 512);
  auto now = static_cast<ULONG64>(Sim::Clock::Instance().Now());
  EXPECT_LE(host.systemTimes.back(), now);
  EXPECT_GT(host.systemTimes.back() + 1000, now);
  ASSERT_EQ(object->stop(), ASE_OK);
}

TEST_F(Streaming, StatusBitsBecomeMessages) {
  struct Case {
    ULONG bits;
    bool vendor;
    int32_t pt05;
    ASIOLong sizeAnswer;
    std::vector<std::pair<ASIOLong, ASIOLong>> messages;
  } cases[] = {
      {0x10, false, 0, 1, {{kAsioBufferSizeChange, 256}}},
      {0x10, false, 0, 0, {{kAsioBufferSizeChange, 256}, {kAsioResetRequest, 0}}},
      {0x20, false, 0, 1, {{kAsioResetRequest, 0}}},
      {0x30, false, 0, 1, {{kAsioBufferSizeChange, 256}, {kAsioResetRequest, 0}}},
      {0xCF, false, 0, 1, {}},  // outside vendor mode only 0x10 and 0x20 count
      {0x40, true, 0, 1, {{208, 0}}},
      {0x80, true, 0, 1, {{209, 0}}},
      {0x0F, true, 0, 1, {}},
      {0x0F, true, 1, 1, {{201, 0}, {204, 0}, {205, 0}, {206, 0}}},
  };
  Open();
  F().bufferSizes.Preferred = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bits << " vendor " << c.vendor << " pt05 " << c.pt05);
    int32_t pt05 = c.pt05;
    if (c.vendor) {
      ASSERT_EQ(object->future(FourCC('P', 'T', '0', '5'), &pt05), ASE_SUCCESS);
    }
    {
      std::lock_guard lock(host.mutex);
      host.messages.clear();
    }
    host.onSwitch = [&](ASIOLong) { F().PostStatus(c.bits); };
    host.onMessage = [&](ASIOLong selector, ASIOLong) { return selector == kAsioBufferSizeChange ? c.sizeAnswer : 1; };
    ASSERT_EQ(object->start(), ASE_OK);
    Settle();
    EXPECT_EQ(host.Messages(), c.messages);
    ASSERT_EQ(object->stop(), ASE_OK);
  }
}

// The latencies the driver answers move after the host was given them (a
// start takes up a changed device setting, a buffer-size change counts the new
// buffer): the host is told once with kAsioLatenciesChanged and is given the
// new figures when it asks; figures that stay the same send nothing.
TEST_F(Streaming, MovedLatenciesAreAnnounced) {
  Open();
  ASIOLong in = 0, out = 0;
  ASSERT_EQ(object->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(in, 600);
  EXPECT_EQ(out, 700);
  struct Case {
    const char* name;
    ULONG in, out;
    ULONG bits;  // posted from the host's first switch
    std::vector<std::pair<ASIOLong, ASIOLong>> messages;
  } cases[] = {
      {"nothing moved", 600, 700, 0, {}},
      {"moved before the start", 650, 700, 0, {{kAsioLatenciesChanged, 0}}},
      {"the same again", 650, 700, 0, {}},
      {"moved with the buffer size", 650, 900, 0x10, {{kAsioBufferSizeChange, 256}, {kAsioLatenciesChanged, 0}}},
  };
  F().bufferSizes.Preferred = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(host.mutex);
      host.messages.clear();
    }
    if (c.bits) {
      host.onSwitch = [&](ASIOLong) {
        F().latencyIn = c.in;
        F().latencyOut = c.out;
        F().PostStatus(c.bits);
      };
    } else {
      F().latencyIn = c.in;
      F().latencyOut = c.out;
      host.onSwitch = nullptr;
    }
    ASSERT_EQ(object->start(), ASE_OK);
    Settle();
    ASSERT_EQ(object->stop(), ASE_OK);
    EXPECT_EQ(host.Messages(), c.messages);
    ASSERT_EQ(object->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, ASIOLong(c.in));
    EXPECT_EQ(out, ASIOLong(c.out));
  }
  host.onSwitch = nullptr;
}

TEST_F(Streaming, RepeatedStatusIsReportedOnce) {
  Open();
  F().holdStatus = true;
  int n = 0;
  host.onSwitch = [&](ASIOLong half) {
    if (n++ == 0) F().PostStatus(0x20);
    if (n < 4) F().SetHalfEvent(static_cast<int>(half));
  };
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  ASSERT_EQ(host.Halves().size(), 4u);
  EXPECT_EQ(host.Messages(), (std::vector<std::pair<ASIOLong, ASIOLong>>{{kAsioResetRequest, 0}}));
  int32_t refused = -1;
  EXPECT_EQ(object->future(FourCC('D', 'g', '0', '1'), &refused), ASE_SUCCESS);
  EXPECT_EQ(refused, 4);

  // Once a report is taken the same bits are news again.
  {
    std::lock_guard lock(F().mutex);
    F().statusBits = 0;
  }
  n = 1;
  host.onSwitch = [&](ASIOLong half) {
    if (n == 2) F().PostStatus(0x20);
    if (n++ < 3) F().SetHalfEvent(static_cast<int>(half));
  };
  F().SetHalfEvent(1);
  Settle();
  EXPECT_EQ(host.Messages().size(), 2u);
  ASSERT_EQ(object->stop(), ASE_OK);
}

TEST_F(Streaming, OutputReadyReportsTheHalfInsteadOfTheSwitch) {
  Open();
  host.onSwitch = [&](ASIOLong half) {
    EXPECT_EQ(object->outputReady(), ASE_OK);
    if (half == 0) F().SetHalfEvent(0);
  };
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_EQ(host.Halves(), (std::vector<ASIOLong>{0, 1}));
  EXPECT_EQ(Dones(), (std::vector<ULONG>{0, 1}));  // once each, from outputReady
  ASSERT_EQ(object->stop(), ASE_OK);
}

TEST_F(Streaming, StartWithoutCallbacksMakesNoThread) {
  Open(false);
  F().ClearSent();
  EXPECT_EQ(object->start(), ASE_NotPresent);
  EXPECT_FALSE(object->SwitchThreadExists());
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
  EXPECT_TRUE(F().SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS).empty());
}

TEST_F(Streaming, StartWhileRunningIsIgnoredAndStopJoins) {
  Open();
  size_t handles = KrWin32::OpenHandleCount();
  F().ClearSent();
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  DWORD thread = host.threadId;
  EXPECT_EQ(object->start(), ASE_OK);
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 1);
  EXPECT_EQ(F().SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS).size(), 1u);
  EXPECT_EQ(F().starts, 1);

  // The streaming thread: "Pro Audio" at critical priority, 1 ms timer.
  KrWin32::MmcssRecord mmcss = KrWin32::ThreadMmcss(thread);
  EXPECT_EQ(mmcss.task, "Pro Audio");
  EXPECT_EQ(mmcss.priority, AVRT_PRIORITY_CRITICAL);
  EXPECT_EQ(KrWin32::TimerPeriods(), std::vector<UINT>{1});

  ASSERT_EQ(object->stop(), ASE_OK);
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
  EXPECT_FALSE(object->SwitchThreadExists());
  EXPECT_TRUE(KrWin32::TimerPeriods().empty());
  EXPECT_EQ(KrWin32::OpenHandleCount(), handles);
  EXPECT_EQ(F().SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS).size(), 1u);

  // Started again, the counters start from zero.
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_EQ(object->SwitchCount(), 1);
  ASSERT_EQ(object->stop(), ASE_OK);
}

// start, stop and disposeBuffers from two host threads at once: one
// streaming thread at most, and nothing left over.
TEST_F(Streaming, StartStopAndDisposeFromTwoThreads) {
  Open();
  size_t handles = KrWin32::OpenHandleCount();
  std::atomic<int> mostThreads{0};
  auto hammer = [&](bool dispose) {
    for (int i = 0; i < 25; ++i) {
      object->start();
      int now = AsioMultiDevice::RunningSwitchThreads();
      int seen = mostThreads;
      while (now > seen && !mostThreads.compare_exchange_weak(seen, now)) {
      }
      if (dispose && i % 5 == 4)
        object->disposeBuffers();
      else
        object->stop();
    }
  };
  std::thread other(hammer, true);
  hammer(false);
  other.join();
  object->stop();
  EXPECT_EQ(mostThreads, 1);
  EXPECT_FALSE(object->SwitchThreadExists());
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
  EXPECT_EQ(KrWin32::OpenHandleCount(), handles);
}

TEST_F(Streaming, WithoutTheSchedulerModuleTheThreadStillStreams) {
  KrWin32::SetModuleAbsent("avrt.dll", true);
  Open();
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_EQ(host.Halves(), std::vector<ASIOLong>{0});
  EXPECT_EQ(KrWin32::ThreadMmcss(host.threadId).task, "");
  EXPECT_EQ(object->stop(), ASE_OK);
  KrWin32::SetModuleAbsent("avrt.dll", false);
}

// The scheduler module is the system's own: one beside the programs (as
// the build leaves it) is not taken when the system folder lacks it.
TEST_F(Streaming, TheSchedulerModuleComesFromTheSystemFolderOnly) {
  ASSERT_FALSE(KrWin32::ResolveModule("avrt.dll").empty());  // the program's folder has one
  KrWin32::SetSystemFolder(KrWin32::MapPath(AsioTest::AsioTestMachine::ProgramFolder() + "\\empty-system"));
  Open();
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_EQ(host.Halves(), std::vector<ASIOLong>{0});
  EXPECT_EQ(KrWin32::ThreadMmcss(host.threadId).task, "");
  EXPECT_EQ(object->stop(), ASE_OK);
  KrWin32::SetSystemFolder("");
}

TEST_F(Streaming, StopWithTheMasterClosedStillJoinsAndCloses) {
  Open();
  size_t handles = KrWin32::OpenHandleCount();
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  object->CloseAllDevices();
  EXPECT_EQ(object->stop(), ASE_HWMalfunction);
  EXPECT_FALSE(object->SwitchThreadExists());
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
  // The two events and the thread are gone; so are the reset thread and
  // its event, with the device handle.
  EXPECT_EQ(KrWin32::OpenHandleCount() + 3, handles);
}

TEST_F(Streaming, StopFromTheHostsCallback) {
  Open();
  host.onSwitch = [&](ASIOLong) { EXPECT_EQ(object->stop(), ASE_OK); };
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_FALSE(object->Running());
  host.onSwitch = nullptr;
  // The next start joins the thread that stopped itself.
  ASSERT_EQ(object->start(), ASE_OK);
  Settle();
  EXPECT_EQ(host.Halves(), (std::vector<ASIOLong>{0, 0}));
  ASSERT_EQ(object->stop(), ASE_OK);
}

// The driver's reset event while streaming: streaming stops and every device
// closes before the host is asked to reset, and the host may release the
// object from that request.
TEST_F(Streaming, SurpriseRemovalWhileStreaming) {
  LONG objects = Vantor::LiveObjectCount();
  Open();
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '2'), nullptr), ASE_SUCCESS);  // vendor mode
  F().autoPeriods = true;
  ASSERT_EQ(object->start(), ASE_OK);
  Sim::Clock::Instance().Advance(F().Period());
  Settle();
  std::atomic<bool> released{false};
  int handlesAtRequest = -1;
  int stopsAtRequest = -1;
  host.onMessage = [&](ASIOLong selector, ASIOLong) {
    if (selector == kAsioResetRequest && !released) {
      handlesAtRequest = F().handlesOpen;
      stopsAtRequest = F().stops;
      AsioMultiDevice* o = object;
      object = nullptr;
      o->Release();
      released = true;
    }
    return 1L;
  };
  machine.At(0).Unplug();
  ASSERT_TRUE(AsioTest::WaitFor([&] { return released.load(); }));
  ASSERT_TRUE(AsioTest::WaitFor([&] { return Vantor::LiveObjectCount() == objects; }));
  EXPECT_EQ(handlesAtRequest, 0);
  EXPECT_EQ(stopsAtRequest, 1);
  EXPECT_EQ(F().handlesOpen, 0);
  EXPECT_EQ(AsioMultiDevice::RunningSwitchThreads(), 0);
  // In vendor mode the request is followed by 207, after the release too.
  EXPECT_EQ(host.Messages(), (std::vector<std::pair<ASIOLong, ASIOLong>>{{kAsioResetRequest, 0}, {207, 0}}));
}

// ---------------------------------------------------------------------------
// The work queue

TEST(WorkQueue, AllItemsPendingRunsOnTheCallerAndTheRestInOrder) {
  Vantor::WorkQueue queue;
  EXPECT_EQ(queue.Post(nullptr, nullptr, 0), 22);  // no worker
  ASSERT_TRUE(queue.Start());
  Gate gate;
  gate.Block(queue);
  struct Log {
    std::mutex mutex;
    std::vector<uint64_t> order;
    std::vector<DWORD> threads;
  } log;
  auto record = [](void* context, uint64_t a, uint64_t b, uint64_t c) {
    auto* l = static_cast<Log*>(context);
    std::lock_guard lock(l->mutex);
    l->order.push_back(a + b + c);
    l->threads.push_back(GetCurrentThreadId());
  };
  for (uint64_t i = 1; i <= 15; ++i) EXPECT_EQ(queue.Post(record, &log, i), 0);
  // The sixteenth item is the blocked one: this call runs at once, here.
  EXPECT_EQ(queue.Post(record, &log, 99), 0);
  {
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.order, std::vector<uint64_t>{99});
    EXPECT_EQ(log.threads[0], GetCurrentThreadId());
  }
  gate.Open();
  ASSERT_TRUE(AsioTest::WaitFor([&] {
    std::lock_guard lock(log.mutex);
    return log.order.size() == 16;
  }));
  std::vector<uint64_t> expected{99};
  for (uint64_t i = 1; i <= 15; ++i) expected.push_back(i);
  EXPECT_EQ(log.order, expected);
  queue.Stop();
  EXPECT_EQ(queue.Post(record, &log, 1), 22);
}

// -241 posted on, then off, while the worker is busy: both are sent, in
// order, and the devices end off; a third post of the value last asked for
// sends nothing.
TEST_F(Streaming, QueuedParameterSendsEndAtTheLastValueAsked) {
  Open();
  auto sent241 = [&] {
    std::vector<Sim::DoorValue> values;
    for (auto& set : machine.At(0).door->Sets())
      if (set.id == Vantor::kParam241) values.push_back(set.value);
    return values;
  };
  machine.At(0).door->ClearSets();
  Gate gate;
  gate.Block(object->Queue());
  int32_t on = 1, off = 0;
  EXPECT_EQ(object->future(FourCC('G', 'd', '0', '2'), &on), ASE_SUCCESS);
  EXPECT_EQ(object->future(FourCC('G', 'd', '0', '2'), &off), ASE_SUCCESS);
  gate.Open();
  ASSERT_TRUE(AsioTest::WaitFor([&] { return sent241().size() == 2; }));
  EXPECT_EQ(sent241(), (std::vector<Sim::DoorValue>{Sim::DoorValue::Bool(true), Sim::DoorValue::Bool(false)}));
  EXPECT_EQ(object->future(FourCC('G', 'd', '0', '2'), &off), ASE_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent241().size(), 2u);
}

// A worker busy in a long item: Stop waits for it before the items go.
TEST(WorkQueue, StopJoinsABusyWorker) {
  auto queue = std::make_unique<Vantor::WorkQueue>();
  ASSERT_TRUE(queue->Start());
  Gate gate;
  std::atomic<bool> done{false};
  struct Context {
    Gate* gate;
    std::atomic<bool>* done;
  } context{&gate, &done};
  queue->Post(
      [](void* c, uint64_t, uint64_t, uint64_t) {
        auto* ctx = static_cast<Context*>(c);
        {
          std::lock_guard lock(ctx->gate->mutex);
          ctx->gate->entered = true;
        }
        ctx->gate->cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        *ctx->done = true;
      },
      &context, 0);
  {
    std::unique_lock lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.entered; });
  }
  queue.reset();
  EXPECT_TRUE(done);
}

}  // namespace
