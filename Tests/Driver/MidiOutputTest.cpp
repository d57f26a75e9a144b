// MIDI output: client byte streams to USB-MIDI packets through the engine's
// queues and the 1 ms pump, buffer hand-back, pacing, budget, failures.
#include "MidiTestRig.h"

namespace miditest {
namespace {

using Bytes = std::vector<UCHAR>;

class MidiOutput : public MidiRig {
 protected:
  MidiOutputClient* Open(ULONG port = 0) {
    MidiOutputClient* c = midi->OpenOutputClient(&sink, port);
    EXPECT_NE(c, nullptr);
    return c;
  }
  OutputSink sink;
};

struct StreamCase {
  const char* name;
  Bytes bytes;
  std::vector<Packet> packets;
};

// One send on a fresh client, then the pump: exactly these packets.
TEST_F(MidiOutput, ByteStreamsBecomeThePacketsOfTheirMessages) {
  const StreamCase cases[] = {
      {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}}},
      {"program change", {0xC0, 0x05}, {{0x0C, 0xC0, 0x05, 0x00}}},
      {"clock alone", {0xF8}, {{0x0F, 0xF8, 0x00, 0x00}}},
      {"clock inside a note-on goes first, the note completes",
       {0x90, 0x3C, 0xF8, 0x40},
       {{0x0F, 0xF8, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x40}}},
      {"running status across a real-time byte",
       {0x90, 0x3C, 0x40, 0xFA, 0x3E, 0x40},
       {{0x0F, 0xFA, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}}},
      {"short SysEx", {0xF0, 0x7E, 0xF7}, {{0x07, 0xF0, 0x7E, 0xF7}}},
      {"SysEx of five", {0xF0, 0x01, 0x02, 0x03, 0xF7}, {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
      {"SysEx of six", {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, {{0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"real-time byte inside a SysEx: the SysEx goes on",
       {0xF0, 0x01, 0xF8, 0x02, 0x03, 0xF7},
       {{0x0F, 0xF8, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
      {"a status byte ends a SysEx without 0xF7",
       {0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x3C, 0x40},
       {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0x04, 0x00}, {0x09, 0x90, 0x3C, 0x40}}},
      {"a status where a data byte is due drops the unfinished message",
       {0x90, 0x3C, 0x80, 0x3C, 0x00},
       {{0x08, 0x80, 0x3C, 0x00}}},
      {"stray data byte", {0x3C}, {{0x0F, 0x3C, 0x00, 0x00}}},
      {"undefined status bytes and a lone 0xF7 are dropped",
       {0xF4, 0xF9, 0xFD, 0xF7, 0xF5, 0x90, 0x3C, 0x40},
       {{0x09, 0x90, 0x3C, 0x40}}},
      {"system common",
       {0xF2, 0x10, 0x20, 0xF1, 0x05, 0xF6, 0xF3, 0x01},
       {{0x03, 0xF2, 0x10, 0x20}, {0x02, 0xF1, 0x05, 0x00}, {0x05, 0xF6, 0x00, 0x00}, {0x02, 0xF3, 0x01, 0x00}}},
      {"system common clears running status", {0x90, 0x3C, 0x40, 0xF6, 0x3C}, {{0x09, 0x90, 0x3C, 0x40}, {0x05, 0xF6, 0, 0}, {0x0F, 0x3C, 0, 0}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    MidiOutputClient* client = Open();
    ClearSent();
    Send(client, c.bytes, Now());
    Tick(3);
    EXPECT_EQ(Sent(), c.packets);
    midi->CloseOutputClient(client);
  }
}

TEST_F(MidiOutput, PacketsUseThePortAsCableAndThePipesLayout) {
  MidiOutputClient* a = Open(0);
  MidiOutputClient* b = Open(1);
  device.layout = MidiPacketLayout::ByteCount;
  Send(b, {0x90, 0x3C, 0x40}, Now());
  Send(a, {0xC0, 0x05}, Now());
  Tick();
  // Round robin starts with the port after the one served last (port 0 at start).
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x90, 0x3C, 0x40, 0x13}, {0xC0, 0x05, 0x00, 0x02}}));
  device.layout = MidiPacketLayout::Standard;
  ClearSent();
  Send(b, {0xF8}, Now());
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x1F, 0xF8, 0x00, 0x00}}));
  EXPECT_EQ(MidiLayoutForInterface(1, 3), MidiPacketLayout::Standard);
  EXPECT_EQ(MidiLayoutForInterface(255, 0), MidiPacketLayout::ByteCount);
  midi->CloseOutputClient(a);
  midi->CloseOutputClient(b);
}

// A SysEx split over three sends loses no byte, whether the pump runs between
// the sends or only after them, and each buffer comes back once, as soon as
// its last byte has been read.
TEST_F(MidiOutput, SysexOverThreeSendsHandsEachBufferBackOnce) {
  const std::vector<Packet> expected = {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0, 0}};
  for (bool tickBetween : {true, false}) {
    SCOPED_TRACE(tickBetween ? "pump between sends" : "pump after the sends");
    MidiOutputClient* client = Open();
    ClearSent();
    sink.done.clear();
    const Bytes a = {0xF0, 0x01, 0x02, 0x03}, b = {0x04}, c = {0x05, 0xF7};
    const LONGLONG t = Now();
    EXPECT_EQ(Send(client, a, t), 1);
    if (tickBetween) {
      Tick();
      EXPECT_EQ(sink.done, std::vector<const void*>{a.data()});  // 0x03 is carried in the event
    }
    EXPECT_EQ(Send(client, b, t), 1);
    if (tickBetween) Tick();
    EXPECT_EQ(Send(client, c, t), 1);
    Tick(2);
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(sink.done, (std::vector<const void*>{a.data(), b.data(), c.data()}));
    midi->CloseOutputClient(client);
    EXPECT_EQ(sink.done.size(), 3u);
  }
}

TEST_F(MidiOutput, BufferOfThreeSysexEventsComesBackAfterTheLastOne) {
  MidiOutputClient* client = Open();
  device.inFlight = 7;  // one transfer per tick
  device.transferPackets = 1;
  const Bytes buffer = {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0xF7};
  EXPECT_EQ(Send(client, buffer, Now()), 1);
  Tick(2);
  EXPECT_EQ(sink.DoneCount(buffer.data()), 0u);
  Tick();
  EXPECT_EQ(sink.DoneCount(buffer.data()), 1u);
  Tick(3);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x07, 0xF0, 0x01, 0xF7}, {0x07, 0xF0, 0x02, 0xF7}, {0x07, 0xF0, 0x03, 0xF7}}));
  EXPECT_EQ(sink.done.size(), 1u);
  midi->CloseOutputClient(client);
}

// A tick sends whole transfers up to its budget (eight in flight at most)
// and keeps the rest queued, in order, for the next ticks; with room to
// spare it sends every due packet, however many.
TEST_F(MidiOutput, ATickSendsUpToItsTransferBudgetAndKeepsTheRest) {
  struct Case {
    ULONG inFlight;
    size_t transferPackets, notes;
    std::vector<size_t> sentAfterTick;
  };
  const Case cases[] = {
      {6, 4, 20, {8, 16, 20}},   // two transfers a tick
      {7, 3, 7, {3, 6, 7}},      // one a tick, the last one partly filled
      {0, 64, 40, {40, 40}},     // every packet in one tick
      {0, 1, 20, {8, 16, 20}},   // a packet a transfer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    MidiOutputClient* client = Open();
    ClearSent();
    device.inFlight = c.inFlight;
    device.transferPackets = c.transferPackets;
    Bytes notes;
    for (size_t i = 0; i < c.notes; ++i) notes.insert(notes.end(), {0x90, UCHAR(i), 0x40});
    EXPECT_EQ(Send(client, notes, Now()), 0);
    for (size_t expected : c.sentAfterTick) {
      Tick();
      EXPECT_EQ(Sent().size(), expected);
    }
    for (size_t i = 0; i < Sent().size(); ++i) EXPECT_EQ(Sent()[i][2], UCHAR(i)) << i;
    midi->CloseOutputClient(client);
  }
}

TEST_F(MidiOutput, ShortMessagesAreCopiedAndNeverHandedBack) {
  MidiOutputClient* client = Open();
  Bytes buffer = {0x90, 0x3C, 0x40, 0xF8, 0xB0, 0x07, 0x64};
  EXPECT_EQ(Send(client, buffer, Now()), 0);
  std::fill(buffer.begin(), buffer.end(), 0xEE);  // the client may reuse it at once
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x3C, 0x40}, {0x0B, 0xB0, 0x07, 0x64}}));
  midi->CloseOutputClient(client);
  EXPECT_TRUE(sink.done.empty());
}

TEST_F(MidiOutput, EventsLeaveInTimeOrderWithTheLookAhead) {
  MidiOutputClient* client = Open();
  const LONGLONG start = Now();
  Send(client, {0x90, 0x01, 0x40}, start + 10 * kMs);
  Send(client, {0x90, 0x02, 0x40}, start);
  Send(client, {0x90, 0x03, 0x40}, start + 10 * kMs);  // same time as the first: after it
  Send(client, {0x90, 0x04, 0x40}, start - 50 * kMs);  // in the past: at once
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x09, 0x90, 0x04, 0x40}, {0x09, 0x90, 0x02, 0x40}}));
  EXPECT_EQ(engine->Port(0)->nextDue, start + 10 * kMs);  // the pump learned the delay
  ClearSent();
  Tick(6);  // clock at start + 7 ms: not yet due (2 ms ahead)
  EXPECT_TRUE(Sent().empty());
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x03, 0x40}}));
  midi->CloseOutputClient(client);
}

TEST_F(MidiOutput, UnfinishedMessageIsPassedOverUntilComplete) {
  MidiOutputClient* slow = Open();
  MidiOutputClient* other = Open();
  const LONGLONG t = Now();
  Send(slow, {0x90, 0x3C}, t);
  Send(other, {0x91, 0x40, 0x41}, t);
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x09, 0x91, 0x40, 0x41}}));
  ClearSent();
  Send(slow, {0x40}, t);
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x40}}));
  midi->CloseOutputClient(slow);
  midi->CloseOutputClient(other);
}

TEST_F(MidiOutput, ClosingInsideASysexReleasesItAndKeepsShortMessages) {
  MidiOutputClient* client = Open();
  InputSink listener;  // keeps MIDI running after the close
  MidiInputClient* reader = midi->OpenInputClient(&listener, 0);
  midi->SetInputClientActive(reader, true);
  device.inFlight = 7;
  device.transferPackets = 1;
  const LONGLONG t = Now();
  const Bytes note = {0x90, 0x3C, 0x40};
  const Bytes sysex = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(Send(client, note, t + 5 * kMs), 0);
  EXPECT_EQ(Send(client, sysex, t), 1);
  Tick();
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x04, 0xF0, 0x01, 0x02}}));
  EXPECT_EQ(sink.done.size(), 0u);
  midi->CloseOutputClient(client);
  EXPECT_EQ(sink.DoneCount(sysex.data()), 1u);
  ClearSent();
  Tick(5);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x40}}));
  EXPECT_EQ(sink.done.size(), 1u);
  midi->CloseInputClient(reader);
}

TEST_F(MidiOutput, ClosingDropsAnUnfinishedShortMessage) {
  MidiOutputClient* client = Open();
  Send(client, {0x90, 0x3C}, Now());
  midi->CloseOutputClient(client);
  MidiOutputClient* keep = Open();  // keeps MIDI running
  Send(keep, {0xFE}, Now());
  Tick(2);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x0F, 0xFE, 0, 0}}));
  midi->CloseOutputClient(keep);
}

TEST_F(MidiOutput, RemovalFlushesSysexAndTheWriterStartsAfresh) {
  MidiOutputClient* client = Open();
  const Bytes open = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(Send(client, open, Now() + 20 * kMs), 1);
  const Bytes program = {0xC0, 0x01};
  EXPECT_EQ(Send(client, program, Now() + 20 * kMs), 1);  // ends the open SysEx, which still points here
  const Bytes again = {0xF0, 0x10};
  EXPECT_EQ(Send(client, again, Now() + 20 * kMs), 1);  // open SysEx, the writer's unfinished event
  engine->FlushSysexEvents();
  EXPECT_EQ(sink.DoneCount(open.data()), 1u);
  EXPECT_EQ(sink.DoneCount(again.data()), 1u);
  EXPECT_EQ(sink.DoneCount(program.data()), 1u);
  Send(client, {0x11, 0xF7, 0x90, 0x3C, 0x40}, Now());  // the flushed SysEx is not continued
  Tick(25);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x0F, 0x11, 0, 0}, {0x09, 0x90, 0x3C, 0x40}, {0x0C, 0xC0, 0x01, 0}}));
  midi->CloseOutputClient(client);
}

// 3125 bytes per second earn 3 bytes and 1250000/10^7 per tick; no packet is
// taken while 13 or more bytes are outstanding.
TEST_F(MidiOutput, PacedPortKeepsToItsRateAndWindow) {
  rates[0] = 3125;
  Apply(8);
  ASSERT_EQ(device.pacing.size(), 2u);
  EXPECT_EQ(device.pacing[0].bytesPerMs, 3);
  EXPECT_EQ(device.pacing[0].fraction, 1250000);
  MidiOutputClient* client = Open();
  Bytes notes;
  for (int i = 0; i < 400; ++i) notes.insert(notes.end(), {0x90, UCHAR(i & 0x7F), 0x40});
  Send(client, notes, Now());
  LONG worst = 0;
  size_t bytes = 0;
  const int ticks = 200;
  for (int i = 0; i < ticks; ++i) {
    const size_t before = device.packets.size();
    Tick();
    const size_t taken = device.packets.size() - before;
    bytes += 3 * taken;
    // Every packet of the tick was taken below the window.
    if (taken) {
      EXPECT_LT(device.pacing[0].outstanding - 3, kMidiPacingWindow) << "tick " << i;
    }
    worst = std::max(worst, device.pacing[0].outstanding);
  }
  EXPECT_LE(worst, kMidiPacingWindow - 1 + 3);
  // The long-run rate is the port's: 3.125 bytes per tick after the first window.
  EXPECT_GE(bytes, size_t(3.125 * ticks));
  EXPECT_LE(bytes, size_t(3.125 * ticks) + 16);
  midi->CloseOutputClient(client);
}

TEST_F(MidiOutput, TransfersInFlightLimitATick) {
  MidiOutputClient* client = Open();
  Bytes notes;
  for (int i = 0; i < 8; ++i) notes.insert(notes.end(), {0x90, UCHAR(i), 0x40});
  Send(client, notes, Now());
  device.transferPackets = 1;
  device.inFlight = 8;
  Tick();
  EXPECT_TRUE(Sent().empty());
  device.inFlight = 6;  // two more transfers may go
  Tick();
  EXPECT_EQ(Sent().size(), 2u);
  device.inFlight = 0;
  Tick();
  EXPECT_EQ(Sent().size(), 8u);
  midi->CloseOutputClient(client);
}

TEST_F(MidiOutput, StaleConfigurationAndPortsBeyondItAreRefused) {
  MidiOutputClient* client = Open();
  MidiOutputClient* far = Open(5);
  EXPECT_EQ(Send(far, {0xF8}, Now()), kMidiStale);
  EXPECT_EQ(Send(client, {0xF8}, Now()), 0);
  sink.adopt = false;  // the client does not re-read the configuration
  Apply(9);
  EXPECT_EQ(sink.reconfigurations, 2);  // both active clients are told
  EXPECT_EQ(Send(client, {0xF8}, Now()), kMidiStale);
  EXPECT_TRUE(midi->IsClientActive(client));
  client->identifier = 9;
  EXPECT_EQ(Send(client, {0xF8}, Now()), 0);

  // A configuration cannot change while MIDI runs.
  MidiConfiguration other{};
  other.identifier = 10;
  EXPECT_EQ(engine->ApplyConfiguration(other), kMidiRefused);
  MidiConfiguration applied;
  engine->GetConfiguration(&applied);
  EXPECT_EQ(applied.identifier, 9u);
  midi->CloseOutputClient(client);
  midi->CloseOutputClient(far);
}

TEST_F(MidiOutput, MidiRunsWhileAClientIsActive) {
  MidiOutputClient* client = Open();
  EXPECT_EQ(device.midiRequests, 0);
  Send(client, {0xF8}, Now());
  EXPECT_EQ(device.midiRequests, 2);  // the first activation, and the kick of the first queued event
  Tick();
  EXPECT_EQ(device.stops, 0);
  EXPECT_EQ(midi->DeactivateOutputClient(client), 0);
  EXPECT_EQ(midi->DeactivateOutputClient(client), 1);
  Tick();
  EXPECT_EQ(device.stops, 1);
  EXPECT_TRUE(device.pumpIdle);
  midi->CloseOutputClient(client);

  device.timerRunning = false;  // the pump does nothing while the timer is off
  Tick();
  EXPECT_EQ(device.stops, 1);
}

// Ports with a negative value are shared with the control filter's clients:
// their open and active clients are counted apart.
TEST_F(MidiOutput, SharedPortsAreCountedApart) {
  outputValues[1] = -1;
  inputValues[0] = -5;
  Apply(8);
  MidiOutputClient* plain = Open(0);
  EXPECT_FALSE(midi->HasOpenSharedClients());
  MidiOutputClient* shared = Open(1);
  EXPECT_TRUE(midi->HasOpenSharedClients());
  EXPECT_FALSE(midi->HasActiveSharedClients());
  Send(plain, {0xF8}, Now());
  EXPECT_FALSE(midi->HasActiveSharedClients());
  Send(shared, {0xF8}, Now());
  EXPECT_TRUE(midi->HasActiveSharedClients());
  midi->CloseOutputClient(shared);
  EXPECT_FALSE(midi->HasActiveSharedClients());
  EXPECT_FALSE(midi->HasOpenSharedClients());

  InputSink in;
  MidiInputClient* reader = midi->OpenInputClient(&in, 0);
  EXPECT_TRUE(midi->HasOpenSharedClients());
  midi->SetInputClientActive(reader, true);
  EXPECT_TRUE(midi->HasActiveSharedClients());
  midi->SetInputClientActive(reader, false);
  EXPECT_FALSE(midi->HasActiveSharedClients());
  EXPECT_TRUE(midi->HasActiveClients());  // the plain output client
  midi->CloseInputClient(reader);
  EXPECT_FALSE(midi->HasOpenSharedClients());
  midi->CloseOutputClient(plain);
  EXPECT_FALSE(midi->HasActiveClients());
}

// ---------------------------------------------------------------------------
// Allocation failures

TEST_F(MidiOutput, EngineWithoutMemoryServesNothing) {
  for (int nth = 1; nth <= 4; ++nth) {  // node pool, port table, each port
    SCOPED_TRACE(nth);
    auto* lean = new MidiPortEngine(&device, &device);
    KrKernel::FailNthAllocation(nth);
    EXPECT_EQ(lean->Initialize(), STATUS_INSUFFICIENT_RESOURCES);
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(lean->Send(kMidiNoConfiguration, 0, 0, nullptr, 0, nullptr), kMidiStale);
    delete lean;
  }
}

TEST_F(MidiOutput, OpenWithoutMemoryGivesNoClient) {
  KrKernel::FailNthAllocation(1);
  EXPECT_EQ(midi->OpenOutputClient(&sink, 0), nullptr);
  InputSink in;
  KrKernel::FailNthAllocation(1);
  EXPECT_EQ(midi->OpenInputClient(&in, 0), nullptr);
}

TEST_F(MidiOutput, SendWithoutAReferenceNodeIsRefusedBeforeQueueing) {
  MidiOutputClient* client = Open();
  const Bytes sysex = {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7};
  KrKernel::FailNthAllocation(1);  // the reference node kept for this send
  EXPECT_EQ(Send(client, sysex, Now()), kMidiNoMemory);
  Tick(2);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(sink.done.empty());
  KrKernel::ClearAllocationFailures();
  EXPECT_EQ(Send(client, sysex, Now()), 1);
  Tick(2);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(sink.DoneCount(sysex.data()), 1u);
  midi->CloseOutputClient(client);
}

// Whatever allocation fails inside a send, the call fails or hands the buffer
// back exactly once, what is sent is a part of what the full send gives, and
// nothing leaks.
TEST_F(MidiOutput, AllocationFailureInsideASendDropsBytesCleanly) {
  const Bytes stream = {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF8, 0x02, 0xF7, 0x3E, 0x40, 0xFE, 0xF0, 0x05};
  std::vector<Packet> full;
  {
    MidiOutputClient* client = Open();
    ClearSent();
    Send(client, stream, Now());
    Tick(2);
    full = Sent();
    midi->CloseOutputClient(client);
  }
  Teardown();
  for (int nth = 1; nth <= 10; ++nth) {
    SCOPED_TRACE(nth);
    Build();  // a fresh node pool: every event and segment is allocated
    sink.done.clear();
    ClearSent();
    MidiOutputClient* client = Open();
    KrKernel::FailNthAllocation(nth, kMidiTagGeneral);
    const LONG r = Send(client, stream, Now());
    KrKernel::ClearAllocationFailures();
    EXPECT_TRUE(r == 0 || r == 1 || r == kMidiNoMemory) << r;
    Tick(2);
    const std::vector<Packet> sent = Sent();
    auto it = full.begin();
    for (const Packet& p : sent) {
      it = std::find(it, full.end(), p);
      ASSERT_NE(it, full.end()) << "a packet the full send does not give: " << int(p[0]) << " " << int(p[1])
                                << " " << int(p[2]) << " " << int(p[3]);
      ++it;
    }
    midi->CloseOutputClient(client);
    EXPECT_EQ(sink.DoneCount(stream.data()), r == 1 ? 1u : 0u);
    Teardown();
  }
  Build();
}

TEST_F(MidiOutput, SteadyTrafficAllocatesNothing) {
  MidiOutputClient* client = Open();
  const Bytes stream = {0x90, 0x3C, 0x40, 0xF0, 0x01, 0x02, 0x03, 0xF8, 0x04, 0xF7, 0xFE, 0x80, 0x3C, 0x00};
  const Bytes head = {0xF0, 0x01}, tail = {0x02, 0xF7};  // alive until handed back
  auto round = [&] {
    ClearSent();
    Send(client, stream, Now());
    Send(client, head, Now());
    Send(client, tail, Now());
    Tick(3);
    return Sent();
  };
  const std::vector<Packet> first = round();
  const uint64_t failures = KrKernel::InjectedFailureCount();
  KrKernel::FailNthAllocation(1);  // any allocation from here on fails
  EXPECT_EQ(round(), first);
  EXPECT_EQ(KrKernel::InjectedFailureCount(), failures);
  KrKernel::ClearAllocationFailures();
  midi->CloseOutputClient(client);
}

}  // namespace
}  // namespace miditest
