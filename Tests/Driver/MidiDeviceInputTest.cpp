// MIDI input scripted from the simulated controller's side, and the
// controller's loopback from its MIDI OUT to its MIDI IN.
#include "MidiDeviceRig.h"

namespace {

using mididevice::Bytes;
using mididevice::InputSink;
using mididevice::Message;
using mididevice::MidiDeviceRig;
using mididevice::OutputSink;
using SimUsb::MidiEventPacket;
using SimUsb::MidiRawPacket;

constexpr LONGLONG kLookAhead = 20000;  // received packets are stamped 2 ms early

LONGLONG Stamp() { return MidiNow100ns() - kLookAhead; }

class MidiDeviceInput : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rig = std::make_unique<MidiDeviceRig>(mididevice::RigOptions{.vendor = GetParam()});
    ASSERT_EQ(rig->opened, STATUS_SUCCESS);
    in = rig->OpenInput(&sink);
  }
  void TearDown() override { rig.reset(); }
  // Lets the host's bulk read take what the controller queued.
  void Deliver() { rig->Run(Sim::kMillisecond); }
  std::vector<Message> Read() { return MidiDeviceRig::ReadAll(in); }
  bool Vendor() const { return GetParam(); }

  InputSink sink;
  OutputSink outSink;
  std::unique_ptr<MidiDeviceRig> rig;
  MidiInputClient* in = nullptr;
};

TEST_P(MidiDeviceInput, NoteOnIsOfferedThenRinged) {
  const LONGLONG before = Stamp();
  rig->sim->QueueStream({0x90, 0x3C, 0x40});
  Deliver();
  ASSERT_EQ(sink.offered.size(), 1u);
  EXPECT_EQ(sink.offered[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_TRUE(sink.offered[0].complete);
  // Stamped when the transfer completed, within the tick it was read in.
  EXPECT_GE(sink.offered[0].time, before);
  EXPECT_LE(sink.offered[0].time, Stamp());
  EXPECT_EQ(sink.dataAvailable, 1);
  const std::vector<Message> got = Read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sink.offered[0]);
}

// A SysEx in three packets, the last one in a later transfer: the reader gets
// the first six bytes before the end arrives, and the rest as the same event.
TEST_P(MidiDeviceInput, SysexArrivingInPiecesIsOneEvent) {
  const Bytes sysex = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7};
  if (Vendor()) {
    rig->sim->QueuePackets({MidiRawPacket({0xF0, 0x01, 0x02}), MidiRawPacket({0x03, 0x04, 0x05})});
  } else {
    rig->sim->QueuePackets({MidiEventPacket(0x4, 0xF0, 0x01, 0x02), MidiEventPacket(0x4, 0x03, 0x04, 0x05)});
  }
  Deliver();
  std::vector<Message> got = Read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Bytes(sysex.begin(), sysex.begin() + 6));
  EXPECT_FALSE(got[0].complete);
  const LONGLONG firstTime = got[0].time;

  rig->sim->QueuePackets({Vendor() ? MidiRawPacket({0x06, 0xF7}) : MidiEventPacket(0x6, 0x06, 0xF7)});
  Deliver();
  got = Read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Bytes(sysex.begin() + 6, sysex.end()));
  EXPECT_EQ(got[0].time, firstTime);  // the event keeps the time of its start
  EXPECT_TRUE(Read().empty());        // read to its 0xF7, it has left the ring
}

// Raw bytes (byte-count packets) are parsed across packets and transfers,
// running status included; standard packets carry whole messages.
TEST_P(MidiDeviceInput, RunningStatusAcrossTransfers) {
  if (Vendor()) {
    rig->sim->QueuePackets({MidiRawPacket({0x90, 0x3C})});
    rig->sim->QueuePackets({MidiRawPacket({0x40}), MidiRawPacket({0x3E, 0x40, 0xF8})});
    rig->sim->QueuePackets({MidiRawPacket({0x3F}), MidiRawPacket({0x00})});
  } else {
    // The controller writes running status out: what it sends for the stream.
    rig->sim->QueueStream({0x90, 0x3C, 0x40, 0x3E, 0x40, 0xF8, 0x3F, 0x00});
  }
  for (int i = 0; i < 3; ++i) Deliver();
  std::vector<Bytes> messages;
  for (const Message& m : Read()) {
    EXPECT_TRUE(m.complete);
    messages.push_back(m.bytes);
  }
  EXPECT_EQ(messages, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}, {0xF8}, {0x90, 0x3F, 0x00}}));
}

// A stream of mixed messages as the controller sends it in either layout.
TEST_P(MidiDeviceInput, MixedStreamArrivesAsItsMessages) {
  rig->sim->QueueStream({0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7, 0xF6, 0xF1, 0x10, 0xC0, 0x05, 0x06, 0xF2, 0x01, 0x02});
  Deliver();
  std::vector<std::pair<Bytes, bool>> messages;
  for (const Message& m : Read()) messages.push_back({m.bytes, m.complete});
  EXPECT_EQ(messages, (std::vector<std::pair<Bytes, bool>>{{{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, false},
                                                           {{0xF6}, true},
                                                           {{0xF1, 0x10}, true},
                                                           {{0xC0, 0x05}, true},
                                                           {{0xC0, 0x06}, true},
                                                           {{0xF2, 0x01, 0x02}, true}}));
}

// All-zero padding packets carry nothing, and a transfer whose length is not
// a multiple of 4 gives its whole packets only.
TEST_P(MidiDeviceInput, PaddingAndShortTailsCarryNothing) {
  const SimUsb::MidiPacket noteOn =
      Vendor() ? MidiRawPacket({0x90, 0x3C, 0x40}) : MidiEventPacket(0x9, 0x90, 0x3C, 0x40);
  const SimUsb::MidiPacket noteOff =
      Vendor() ? MidiRawPacket({0x80, 0x3C, 0x00}) : MidiEventPacket(0x8, 0x80, 0x3C, 0x00);
  rig->sim->QueuePackets({noteOn}, 16, 16);  // one packet and 15 of padding
  Bytes odd(noteOff.begin(), noteOff.end());
  odd.insert(odd.end(), {noteOn[0], noteOn[1]});  // 6 bytes: half a packet at the end
  rig->sim->QueueTransfer(odd);
  rig->sim->QueueTransfer({0x00, 0x00});  // less than a packet
  for (int i = 0; i < 3; ++i) Deliver();
  std::vector<Bytes> messages;
  for (const Message& m : Read()) messages.push_back(m.bytes);
  EXPECT_EQ(messages, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
  EXPECT_EQ(rig->f.device->PendingMidiIn(), 0u);
  EXPECT_EQ(sink.offered.size(), 1u);  // only onto an empty ring
}

// The client takes messages directly while its ring is empty.
TEST_P(MidiDeviceInput, DirectDeliveryBypassesTheRing) {
  sink.takeDirectly = true;
  rig->sim->QueueStream({0x90, 0x3C, 0x40, 0xB0, 0x07, 0x64});
  Deliver();
  ASSERT_EQ(sink.offered.size(), 2u);
  EXPECT_EQ(sink.offered[1].bytes, (Bytes{0xB0, 0x07, 0x64}));
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(sink.dataAvailable, 0);
}

// What an output client sends comes back to an input client unchanged, in
// order, and stamped in order of arrival.
TEST_P(MidiDeviceInput, LoopbackReturnsWhatWasSent) {
  MidiOutputClient* out = rig->OpenOutput(&outSink);
  rig->sim->SetLoopback(true);
  Bytes sysex(700, 0x21);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<std::pair<Bytes, int>> sends = {
      {{0x90, 0x3C, 0x40}, 0}, {sysex, 1}, {{0xB0, 0x07, 0x64, 0xC0, 0x05}, 3}, {{0xE0, 0x00, 0x40}, 6},
      {{0x80, 0x3C, 0x00}, 6}};
  Bytes expected;
  const LONGLONG t0 = MidiNow100ns();
  for (const auto& [bytes, ms] : sends) {
    rig->Send(out, bytes, t0 + ms * 10000);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  Bytes got;
  LONGLONG last = 0;
  // The controller's buffer at DIN rate takes each later transfer only once
  // it has drained below its 256 bytes.
  for (int i = 0; i < 250; ++i) {
    rig->Run(Sim::kMillisecond);
    for (const Message& m : Read()) {
      EXPECT_GE(m.time, last);
      last = m.time;
      got.insert(got.end(), m.bytes.begin(), m.bytes.end());
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(outSink.DoneCount(sends[1].first.data()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, MidiDeviceInput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vendor" : "AudioClass"; });

}  // namespace
