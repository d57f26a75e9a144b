// The communication interface: the packet queue and its delivery thread,
// malformed packets, the remote-list wait on the simulated clock, and
// teardown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "DeviceCommunicationInterface.h"
#include "EngineTestSupport.h"
#include "ScriptedBinding.h"
#include "SimClock.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;

namespace {

// Records the first value of every packet; can hold the delivery thread
// inside the first packet until released.
class Receiver : public DeviceCommunicationReceiver {
 public:
  // The value is recorded before any hold, so a packet that is being held already shows in Seen().
  // Packets that arrive with hold unset are recorded and return at once.
  int32_t ReceiveParamValues(const ZQ::ParamValues& packet) override {
    std::unique_lock lock(mutex);
    ZQ::ParamValue v;
    packet.GetAt(0, v);
    seen.push_back(v.value.ToInt32());
    if (hold) {
      inside = true;
      changed.notify_all();
      // The wait gives up the mutex while it blocks, which lets the test thread call Seen() and
      // Release() with the delivery thread parked here.
      changed.wait(lock, [&] { return !hold; });
    }
    return 0;
  }
  // Nothing is recorded here, so whatever a test finds in Seen() came through the one-argument
  // overload.
  int32_t ReceiveParamValues(int32_t, const ZQ::ParamValues&, void*) override { return ZQ::ZQ_E_FAIL; }
  void WaitInside() {
    std::unique_lock lock(mutex);
    // inside is never set back to false, so this tells only of the first hold in a receiver's
    // life; a later call returns at once.
    changed.wait(lock, [&] { return inside; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    // Harmless when nothing is held, which TearDown relies on by calling it after every test.
    hold = false;
    changed.notify_all();
  }
  std::vector<int32_t> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool inside = false;
  std::vector<int32_t> seen;
};

Variant PacketOf(int32_t n) {
  Variant p;
  p.PackParamValue(ParamDescriptor(2), Variant(n));
  return p;
}

// A packet whose value is a blob nested levels deep (1: a blob of an int32).
Variant NestedPacket(int levels, int32_t n) {
  // The packet and its entry add two levels of their own: levels = 6 makes a packet nested eight
  // deep, 7 makes one nested nine deep. With levels = 0 the value stays a plain int32.
  Variant value(n);
  for (int i = 0; i < levels; ++i) {
    // Pack writes into value, so its source has to be a separate copy.
    Variant inner = value;
    value.Pack(&inner, 1);
  }
  Variant p;
  p.PackParamValue(ParamDescriptor(2), value);
  return p;
}

// The bytes of a packet with the int32 at offset replaced.
Variant Patched(const Variant& packet, uint32_t offset, int32_t field) {
  // Works on a copy, so one good packet can serve many cases. All four bytes from offset on must
  // lie inside the packet, as nothing here checks it.
  uint32_t size = 0;
  const auto* bytes = static_cast<const uint8_t*>(packet.GetData(&size));
  std::vector<uint8_t> copy(bytes, bytes + size);
  std::memcpy(copy.data() + offset, &field, 4);
  Variant out;
  out.Set(Variant::kPacked, copy.data(), static_cast<uint32_t>(copy.size()));
  return out;
}

// Gives each test an open, connected link with delivery on and the receiver attached. Members are
// destroyed in reverse order, so the scripted library outlives both the receiver and the link.
class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    link = RCPtr<LDeviceCommunicationInterface>(new LDeviceCommunicationInterface());
    ASSERT_EQ(link->Open(), 0);
    link->SetReceiver(&receiver);
    link->SetDelivery(true);
    ASSERT_EQ(link->Connect(Variant("dev")), 0);
  }
  void TearDown() override {
    // A test that ends early on a failed assertion may leave the delivery thread waiting in the
    // receiver, so it is let go before the link is dropped.
    receiver.Release();
    link = nullptr;
  }
  EngineTest::ScriptedLibrary library;
  Receiver receiver;
  RCPtr<LDeviceCommunicationInterface> link;
};

}  // namespace

TEST_F(CommunicationTest, AFloodGrowsTheQueuePast256AndArrivesOnceEachInOrder) {
  // Set before the first packet is sent, so packet 0 is sure to be the one that blocks.
  receiver.hold = true;
  library.script.Send(PacketOf(0));
  receiver.WaitInside();  // the delivery thread is busy with packet 0
  constexpr int kPackets = 10000;
  std::thread flood([&] {
    for (int i = 1; i < kPackets; ++i) {
      library.script.Send(PacketOf(i));
      if (i % 500 == 0) std::this_thread::yield();  // bursts
    }
  });
  flood.join();
  // Packet 0 has left the queue and sits in the receiver; packets 1 to 9999 wait, which gives
  // 9999.
  EXPECT_EQ(link->GetQueuedCount(), kPackets - 1);  // none dropped while the receiver was busy
  receiver.Release();
  Sim::Clock::Instance().WaitIdle();
  const std::vector<int32_t> seen = receiver.Seen();
  // The size is asserted first because the loop below indexes seen by packet number. Together the
  // two checks rule out losses, duplicates and reordering.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(link->GetQueuedCount(), 0);
}

TEST_F(CommunicationTest, WithDeliveryOffPacketsAreDropped) {
  link->SetDelivery(false);
  for (int i = 0; i < 5; ++i) library.script.Send(PacketOf(i));
  Sim::Clock::Instance().WaitIdle();
  EXPECT_TRUE(receiver.Seen().empty());
  EXPECT_EQ(link->GetQueuedCount(), 0);  // taken from the queue all the same
  // Only 9 may arrive from here on: packets sent while delivery was off are gone, not kept for
  // later.
  link->SetDelivery(true);
  library.script.Send(PacketOf(9));
  Sim::Clock::Instance().WaitIdle();
  EXPECT_EQ(receiver.Seen(), (std::vector<int32_t>{9}));
}

TEST_F(CommunicationTest, MalformedPacketsAreDroppedWholeAndTheNextArrives) {
  // Each Patched case changes one int32 of this packet: offset 0 is the entry's length, 12 the
  // first record's length and 20 that record's type.
  const Variant good = PacketOf(1);
  // The packet: [entry length][0][10] then the entry's three records; the
  // entry's first record (the value) starts at 12.
  struct Case {
    const char* what;
    Variant packet;
    bool arrives;
  } cases[] = {
      {"well formed", good, true},
      {"a record of length 0", Patched(good, 12, 0), false},
      {"a negative record length", Patched(good, 12, -24), false},
      {"a record past the end", Patched(good, 12, 4096), false},
      {"an entry past the end", Patched(good, 0, 4096), false},
      {"an unknown record type", Patched(good, 20, 77), false},
      {"an entry of other than three records",
       [] {
         // The lengths in this packet are consistent, so only the count of two records can get it
         // refused.
         Variant two[2] = {Variant(int32_t{1}), Variant(int32_t{2})};
         Variant entry, p;
         entry.Pack(two, 2);
         p.Pack(&entry, 1);
         return p;
       }(),
       false},
      {"no blob at all", Variant(int32_t{3}), false},
      {"nested eight deep", NestedPacket(6, 1), true},
      {"nested nine deep", NestedPacket(7, 1), false},
  };
  // A running total, since the receiver is never cleared between cases: 2 after the well-formed
  // packet and its follower, then 3 after the first malformed one, where only the follower
  // arrives.
  int expected = 0;
  for (const Case& c : cases) {
    library.script.Send(c.packet);
    library.script.Send(PacketOf(100));  // the next one always arrives
    Sim::Clock::Instance().WaitIdle();
    expected += (c.arrives ? 1 : 0) + 1;
    EXPECT_EQ(receiver.Seen().size(), static_cast<size_t>(expected)) << c.what;
    // The static check must give the same verdict as actual delivery.
    EXPECT_EQ(LDeviceCommunicationInterface::IsWellFormedPacket(c.packet), c.arrives) << c.what;
  }
}

TEST_F(CommunicationTest, TeardownDisconnectsAndReleasesTheLibraryOnce) {
  // Forgets the calls made by SetUp, so the two counted below belong to the teardown alone.
  library.script.ClearCalls();
  link = nullptr;
  EXPECT_EQ(library.script.releases.load(), 1);
  const auto calls = library.script.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "DCX_DisconnectDevice");
  EXPECT_EQ(calls[1], "DCX_ReleaseAll");
}

TEST_F(CommunicationTest, OpenTwiceKeepsTheFirstBinding) {
  // SetUp has already opened the link, so this second Open answers 1. The single release
  // afterwards shows that no second binding was left to release.
  EXPECT_EQ(link->Open(), 1);
  link = nullptr;
  EXPECT_EQ(library.script.releases.load(), 1);
}

TEST_F(CommunicationTest, RemoteListWaitOnTheClock) {
  auto& clock = Sim::Clock::Instance();
  const std::vector<Variant> two{Variant("a"), Variant("b")};
  {
    std::lock_guard lock(library.script.mutex);
    library.script.remote = two;
  }
  // Result 1 means the time ran out with the list unchanged, 0 that a change was found. A timeout
  // of 0 still makes one query. Seven calls in 1500 ms fit one query at once and one every 250 ms
  // after it, the last at the deadline.
  struct Case {
    const char* what;
    std::vector<Variant> given;
    uint32_t timeout;
    int32_t result;
    int calls;
    Sim::Nanos took;
  } cases[] = {
      {"unchanged, 1500 ms", two, 1500, 1, 7, 1500 * Sim::kMillisecond},
      {"unchanged, 0 ms", two, 0, 1, 1, 0},
      {"changed", {}, 1500, 0, 1, 0},
  };
  for (const Case& c : cases) {
    library.script.ClearCalls();
    // The wait takes the list as the known state and also hands back the current one: in the
    // "changed" case it goes in empty and must come out equal to two.
    std::vector<Variant> list = c.given;
    // 99 is no expected result, so a wait that never ran cannot pass.
    int32_t result = 99;
    const Sim::Nanos start = clock.Now();
    Sim::Nanos end = 0;
    ASSERT_TRUE(EngineTest::RunOnClock([&] {
      result = link->WaitForRemoteListChange({}, list, c.timeout);
      end = clock.Now();
    }));
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(library.script.Count("DCX_FindRemoteDevices(0)"), c.calls) << c.what;
    // Simulated time moves only with the clock, so the duration can be compared exactly.
    EXPECT_EQ(end - start, c.took) << c.what;
    EXPECT_TRUE(LDeviceCommunicationInterface::SameDeviceList(list, two)) << c.what;
  }
  // A full query answering 1 gives 1 and the list.
  library.script.remoteResult = 1;
  std::vector<Variant> list;
  EXPECT_EQ(link->FindRemoteDevices({}, list), 1);
  EXPECT_TRUE(LDeviceCommunicationInterface::SameDeviceList(list, two));
  library.script.remoteResult = -5;
  EXPECT_EQ(link->FindRemoteDevices({}, list), -5);
  EXPECT_EQ(list.size(), 2u);  // kept on failure
}

TEST_F(CommunicationTest, SetsTheInterfaceRefusesOrAnswersItself) {
  library.script.ClearCalls();
  // Refused before the library is reached, as the empty call list shows.
  EXPECT_EQ(link->SetParamValue(ParamDescriptor(-241), Variant(true)), ZQ::ZQ_E_FAIL);
  EXPECT_TRUE(library.script.Calls().empty());
  EXPECT_EQ(link->SetParamValue(ParamDescriptor(-4), Variant(int64_t{5})), 0);  // reported back at once
  // Read without WaitIdle: the report must have reached the receiver by the time SetParamValue
  // returned.
  EXPECT_EQ(receiver.Seen().size(), 1u);
  EXPECT_TRUE(library.script.Calls().empty());
  Variant id;
  library.script.connected = 1;
  // The id is filled in even though the result is -3, so a caller can't take a negative result to
  // mean that id was left untouched.
  EXPECT_EQ(link->GetDevice(id), -3);
  EXPECT_EQ(id, Variant("dev"));
  library.script.connected = 0;
  EXPECT_EQ(link->GetDevice(id), 0);
}
