// MIDI input: bulk IN packets through the engine's walk and the interface's
// fan-out into each input client's ring, direct delivery and raw-byte parsing.
#include "MidiTestRig.h"

namespace miditest {
namespace {

using Bytes = std::vector<UCHAR>;

// Hands hand-built bulk IN transfers to the engine and checks what each input client gets, either
// offered to its sink or read from its ring. Receive takes packets in the layout currently set on
// the device, while ReceiveRaw switches to byte-count packets so that the client's parser has to
// find the messages. ReadAll then drains the ring, which makes the next message eligible for a
// direct offer again. The sink's counters run on through a test, so checks on them depend on the
// order of the transfers. Each test closes the clients it opens.
class MidiInput : public MidiRig {
 protected:
  // Opening alone is not enough: a client receives only once it is active, and the 1 expected here
  // means that the call changed its state. The checks are EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  MidiInputClient* OpenActive(InputSink* s, ULONG port = 0) {
    MidiInputClient* c = midi->OpenInputClient(s, port);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(midi->SetInputClientActive(c, true), 1);
    return c;
  }

  // A raw byte stream as byte-count packets of up to three bytes.
  void ReceiveRaw(const Bytes& stream) {
    // The layout stays changed after the call, so a test that goes back to standard packets must
    // set it again.
    device.layout = MidiPacketLayout::ByteCount;
    Bytes transfer;
    for (size_t i = 0; i < stream.size(); i += 3) {
      const size_t n = std::min<size_t>(3, stream.size() - i);
      // The last byte holds the count in its low four bits and the cable, here 0, in the high
      // ones. The stream F0 01 02 03 F7 becomes F0 01 02 03 and 03 F7 00 02.
      UCHAR p[4] = {0, 0, 0, UCHAR(n)};
      std::copy(stream.begin() + i, stream.begin() + i + n, p);
      transfer.insert(transfer.end(), p, p + 4);
    }
    // The whole stream goes in as one transfer; a split between transfers takes one call for each
    // part.
    Receive(transfer);
  }

  // Leaves out time stamps and completeness, for tests that care only about how the bytes are
  // divided.
  static std::vector<Bytes> BytesOf(const std::vector<Message>& messages) {
    std::vector<Bytes> out;
    for (const Message& m : messages) out.push_back(m.bytes);
    return out;
  }

  InputSink sink;
};

TEST_F(MidiInput, MessageIsOfferedFirstThenStored) {
  MidiInputClient* c = OpenActive(&sink);
  // Received events are stamped 2 ms before their arrival. Both messages below are expected with
  // this one stamp, so the clock must not move between the transfers.
  const LONGLONG stamp = Now() - 2 * kMs;
  Receive({0x09, 0x90, 0x3C, 0x40});
  ASSERT_EQ(sink.offered.size(), 1u);
  EXPECT_EQ(sink.offered[0], (Message{stamp, {0x90, 0x3C, 0x40}, true}));
  EXPECT_EQ(sink.dataAvailable, 1);
  Receive({0x08, 0x80, 0x3C, 0x00});  // the ring has data: not offered
  EXPECT_EQ(sink.offered.size(), 1u);
  EXPECT_EQ(sink.dataAvailable, 1);
  EXPECT_EQ(ReadAll(c), (std::vector<Message>{{stamp, {0x90, 0x3C, 0x40}, true}, {stamp, {0x80, 0x3C, 0x00}, true}}));

  // ReadAll has just emptied the ring, so the next message is offered once more. This time the
  // sink takes it, and nothing is stored or signalled.
  sink.takeDirectly = true;
  Receive({0x0B, 0xB0, 0x07, 0x64});
  EXPECT_EQ(sink.offered.size(), 2u);
  EXPECT_TRUE(RingIsEmpty(&c->ring));
  EXPECT_EQ(sink.dataAvailable, 1);
  // A message taken directly counts as a delivery just like the two that were stored.
  EXPECT_EQ(c->deliveries, 3);
  EXPECT_EQ(c->deliveriesInProgress, 0);
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, SysexCanBeReadWhileItArrives) {
  MidiInputClient* c = OpenActive(&sink);
  Receive({0x04, 0xF0, 0x01, 0x02, 0x04, 0x03, 0x04, 0x05});
  EXPECT_EQ(RingCount(&c->ring), 1u);
  EXPECT_EQ(BytesOf(ReadAll(c)), (std::vector<Bytes>{{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}}));
  EXPECT_EQ(RingCount(&c->ring), 1u);  // still arriving: it stays
  // The count includes an event that has been read out but not ended, so a count of 1 does not
  // mean that there is something to read.
  EXPECT_FALSE(RingHasData(&c->ring));
  Receive({0x06, 0x06, 0xF7, 0x00});
  const std::vector<Message> rest = ReadAll(c);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, (Bytes{0x06, 0xF7}));
  // Pieces of a SysEx are never flagged complete, not even the one with the end; a reader finds
  // the end by its 0xF7.
  EXPECT_FALSE(rest[0].complete);
  EXPECT_TRUE(RingIsEmpty(&c->ring));

  // A SysEx whose last packet (CIN 0x5) holds only its F7 is still one
  // event, and it ends there.
  Receive({0x04, 0xF0, 0x11, 0x12, 0x05, 0xF7, 0x00, 0x00});
  EXPECT_EQ(RingCount(&c->ring), 1u);
  const std::vector<Message> lone = ReadAll(c);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].bytes, (Bytes{0xF0, 0x11, 0x12, 0xF7}));
  EXPECT_TRUE(RingIsEmpty(&c->ring));

  // A complete message after a SysEx read out while it was arriving takes
  // over the emptied slot, and the reader hears that data is there again.
  Receive({0x04, 0xF0, 0x21, 0x22});
  EXPECT_EQ(BytesOf(ReadAll(c)), (std::vector<Bytes>{{0xF0, 0x21, 0x22}}));
  EXPECT_FALSE(RingHasData(&c->ring));
  const int signalled = sink.dataAvailable;
  Receive({0x09, 0x90, 0x3C, 0x40});
  EXPECT_EQ(sink.dataAvailable, signalled + 1);
  EXPECT_EQ(RingCount(&c->ring), 1u);
  const std::vector<Message> after = ReadAll(c);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_TRUE(after[0].complete);
  EXPECT_TRUE(RingIsEmpty(&c->ring));
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, PaddingAndAShortTailAreIgnored) {
  MidiInputClient* c = OpenActive(&sink);
  // Two all-zero filler packets, then a tail of three bytes.
  Receive({0x09, 0x90, 0x3C, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x91, 0x3C});
  device.layout = MidiPacketLayout::ByteCount;
  // The note-on from the first transfer is still in the ring, so the read below covers both
  // layouts.
  Receive({0, 0, 0, 0, 0x80, 0x3C, 0x00, 0x03, 0xFF});  // an empty byte-count packet and a tail
  EXPECT_EQ(BytesOf(ReadAll(c)), (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, FullRingKeepsTheNewest255) {
  MidiInputClient* c = OpenActive(&sink);
  Bytes transfer;
  // The index is spread over two data bytes because each must stay below 0x80. Index 0 is the one
  // pushed out, so the oldest left is 1 (01 00) and the newest 255 (7F 01).
  for (int i = 0; i < 256; ++i) transfer.insert(transfer.end(), {0x09, 0x90, UCHAR(i & 0x7F), UCHAR(i >> 7)});
  Receive(transfer);
  EXPECT_EQ(RingCount(&c->ring), 255u);
  const std::vector<Message> all = ReadAll(c);
  ASSERT_EQ(all.size(), 255u);
  EXPECT_EQ(all.front().bytes, (Bytes{0x90, 0x01, 0x00}));
  EXPECT_EQ(all.back().bytes, (Bytes{0x90, 0x7F, 0x01}));
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, ShortReaderBufferLeavesTheMessage) {
  MidiInputClient* c = OpenActive(&sink);
  Receive({0x09, 0x90, 0x3C, 0x40});
  UCHAR small[2];
  LONGLONG time;
  bool complete;
  EXPECT_EQ(ReadInput(c, &time, small, 2, &complete), kMidiBadArgument);
  EXPECT_EQ(ReadAll(c).size(), 1u);
  // The same two-byte buffer is no error once the ring is empty, and the call still sets both
  // outputs.
  EXPECT_EQ(ReadInput(c, &time, small, 2, &complete), 0);  // empty
  EXPECT_EQ(time, 0);
  EXPECT_FALSE(complete);
  midi->CloseInputClient(c);
}

struct RawCase {
  const char* name;
  std::vector<Bytes> transfers;  // raw byte streams, one per bulk transfer
  // Each entry is the result of one read, so a SysEx interrupted by a real-time byte appears as
  // two entries around it.
  std::vector<Bytes> messages;   // what the reader finds
};

TEST_F(MidiInput, RawBytesAreParsedIntoMessages) {
  const RawCase cases[] = {
      {"running status across transfers", {{0x90, 0x3C}, {0x40}, {0x3E, 0x40}}, {{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}}},
      {"two-byte running status", {{0xC0, 0x05, 0x06}}, {{0xC0, 0x05}, {0xC0, 0x06}}},
      {"single-byte messages", {{0xF6, 0xF8}}, {{0xF6}, {0xF8}}},
      {"data without running status is dropped", {{0x3C, 0x40, 0xB0, 0x07, 0x10}}, {{0xB0, 0x07, 0x10}}},
      {"undefined status and its data are dropped",
       {{0xF4, 0x3C, 0x40, 0x41, 0xF5, 0x01, 0x02, 0x03, 0x04, 0x90, 0x3C, 0x40}},
       {{0x90, 0x3C, 0x40}}},
      {"a status where a data byte is due starts a new message",
       {{0x90, 0x3C, 0x80, 0x3C, 0x00}},
       {{0x80, 0x3C, 0x00}}},
      {"SysEx in pieces is one event", {{0xF0, 0x01}, {0x02, 0x03}, {0xF7}}, {{0xF0, 0x01, 0x02, 0x03, 0xF7}}},
      {"a status inside a SysEx ends it and starts its message",
       {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40}},
       {{0xF0, 0x01, 0x02, 0xF7}, {0x90, 0x3C, 0x40}}},
      {"real-time inside a SysEx keeps the order",
       {{0xF0, 0x01, 0xF8, 0x02, 0xF7}},
       {{0xF0, 0x01}, {0xF8}, {0x02, 0xF7}}},
  };
  for (const RawCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // The parser belongs to the client, so a new client for each case keeps running status or an
    // open SysEx from leaking into the next.
    MidiInputClient* c = OpenActive(&sink);
    for (const Bytes& t : rc.transfers) ReceiveRaw(t);
    // Reading starts only after the last transfer, which is why a SysEx sent in three transfers
    // comes back in one piece.
    EXPECT_EQ(BytesOf(ReadAll(c)), rc.messages);
    EXPECT_LE(c->parser.count, 3);
    midi->CloseInputClient(c);
  }
}

TEST_F(MidiInput, EndlessSysexIsBoundedPerEvent) {
  MidiInputClient* c = OpenActive(&sink);
  Bytes stream = {0xF0};
  stream.resize(70000, 0x11);
  ReceiveRaw(stream);
  EXPECT_EQ(RingCount(&c->ring), 1u);
  EXPECT_LE(KrKernel::PoolUsageOfTag(kMidiTagChainBuffer).bytes, MidiBufferPool::kMaxHeld + MidiBufferPool::kBufferSize);
  // The event is already full, so the two data bytes are dropped, yet the F7 must still end it and
  // the note-on must follow as its own event.
  ReceiveRaw({0x11, 0x11, 0xF7, 0x90, 0x3C, 0x40});
  const std::vector<Message> all = ReadAll(c, 4096);
  Bytes sysex;
  size_t i = 0;
  // Relies on SysEx pieces being flagged incomplete: the first complete message is the note-on,
  // and i is then the number of pieces before it.
  for (; i < all.size() && !all[i].complete; ++i) sysex.insert(sysex.end(), all[i].bytes.begin(), all[i].bytes.end());
  ASSERT_EQ(sysex.size(), MidiBufferPool::kMaxHeld);
  EXPECT_EQ(sysex.front(), 0xF0);
  EXPECT_EQ(sysex.back(), 0xF7);
  // Only F0 and F7 differ from the filler, so the end byte counts towards the limit and nothing
  // else got in.
  EXPECT_EQ(std::count(sysex.begin() + 1, sysex.end() - 1, 0x11), ptrdiff_t(sysex.size() - 2));
  ASSERT_EQ(all.size(), i + 1);
  EXPECT_EQ(all[i].bytes, (Bytes{0x90, 0x3C, 0x40}));
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, AllocationFailureDropsBytes) {
  MidiInputClient* c = OpenActive(&sink);
  // No pool for a SysEx: its bytes are dropped, no empty event stays.
  KrKernel::FailNthAllocation(1);
  ReceiveRaw({0xF0, 0x01, 0xF7});
  KrKernel::ClearAllocationFailures();
  EXPECT_TRUE(RingIsEmpty(&c->ring));

  // A chain that cannot grow drops what does not fit.
  Bytes stream = {0xF0};
  stream.resize(2000, 0x22);
  stream.push_back(0xF7);
  KrKernel::FailNthAllocation(5, kMidiTagChainBuffer);  // the first buffer beyond the initial four
  ReceiveRaw(stream);
  KrKernel::ClearAllocationFailures();
  Bytes got;
  for (const Message& m : ReadAll(c, 512)) got.insert(got.end(), m.bytes.begin(), m.bytes.end());
  // Of the 2001 bytes sent some must be missing, but at least 1024 arrive and the F7 is still the
  // last, so the reader can see the end.
  EXPECT_LT(got.size(), stream.size());
  EXPECT_GE(got.size(), 1024u);
  EXPECT_EQ(got.front(), 0xF0);
  EXPECT_EQ(got.back(), 0xF7);
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, EventsGoToTheClientsOfTheirCable) {
  InputSink other;
  MidiInputClient* zero = OpenActive(&sink, 0);
  MidiInputClient* one = OpenActive(&other, 1);
  // Never activated, and it shares its sink with another client, so only its own ring can show
  // that it was passed over.
  MidiInputClient* idle = midi->OpenInputClient(&other, 1);
  // The high four bits of a packet's first byte are the cable: 0x19 is a note-on for cable 1, 0x0F
  // a real-time byte for cable 0.
  Receive({0x19, 0x90, 0x3C, 0x40, 0x0F, 0xF8, 0, 0});
  EXPECT_EQ(BytesOf(ReadAll(zero)), (std::vector<Bytes>{{0xF8}}));
  EXPECT_EQ(BytesOf(ReadAll(one)), (std::vector<Bytes>{{0x90, 0x3C, 0x40}}));
  EXPECT_TRUE(RingIsEmpty(&idle->ring));
  midi->CloseInputClient(idle);
  midi->CloseInputClient(one);
  midi->CloseInputClient(zero);
}

TEST_F(MidiInput, ClientOnAnOldConfigurationReceivesNothing) {
  MidiInputClient* c = OpenActive(&sink);
  sink.adopt = false;
  Apply(8);
  EXPECT_EQ(sink.reconfigurations, 1);
  Receive({0x09, 0x90, 0x3C, 0x40, 0x09, 0x90, 0x3E, 0x40});
  EXPECT_EQ(sink.reconfigurations, 3);  // once per received event
  EXPECT_TRUE(RingIsEmpty(&c->ring));
  sink.adopt = true;
  Receive({0x09, 0x90, 0x3C, 0x40, 0x09, 0x90, 0x3E, 0x40});
  // The first event makes the client adopt the configuration but is itself lost; the second
  // arrives without another request, so only 0x3E is read.
  EXPECT_EQ(sink.reconfigurations, 4);
  EXPECT_EQ(BytesOf(ReadAll(c)), (std::vector<Bytes>{{0x90, 0x3E, 0x40}}));
  midi->CloseInputClient(c);
}

TEST_F(MidiInput, NoActiveClientStopsMidi) {
  MidiInputClient* c = midi->OpenInputClient(&sink, 0);
  Receive({0x09, 0x90, 0x3C, 0x40, 0x09, 0x90, 0x3E, 0x40});
  EXPECT_EQ(device.stops, 1);  // once for the transfer
  EXPECT_EQ(midi->SetInputClientActive(c, true), 1);
  // Activating an active client changes nothing and returns 0.
  EXPECT_EQ(midi->SetInputClientActive(c, true), 0);
  device.state = kMidiStateStopped;  // not running: the walk takes nothing
  Receive({0x09, 0x90, 0x3C, 0x40});
  EXPECT_TRUE(RingIsEmpty(&c->ring));
  device.state = kMidiStateRunning;
  // Closing with data in the ring frees it.
  Receive({0x04, 0xF0, 0x01, 0x02, 0x09, 0x90, 0x3C, 0x40});
  EXPECT_EQ(RingCount(&c->ring), 2u);
  midi->CloseInputClient(c);
  // Neither the transfer ignored while stopped nor closing the last client asks for another stop.
  EXPECT_EQ(device.stops, 1);
}

}  // namespace
}  // namespace miditest
