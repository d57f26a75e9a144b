// MIDI output as the simulated controller receives it: the packets an output
// client's bytes become, the virtual times at which they arrive, the buffers
// handed back, pacing of a DIN-rate port and the controller's back-pressure.
#include "MidiDeviceRig.h"

namespace {

using mididevice::Bytes;
using mididevice::MidiDeviceRig;
using mididevice::OutputSink;
using mididevice::RigOptions;
using SimUsb::MidiPacket;

constexpr LONGLONG kMs100ns = 10000;

struct Timed {
  Bytes bytes;
  int dueMs;  // the send's time stamp, relative to the first send
};

struct OutputCase {
  const char* name;
  std::vector<Timed> sends;
  std::vector<MidiPacket> packets;  // in the standard layout, in arrival order
  std::vector<int> packetDueMs;     // each packet's time stamp (relative)
  std::vector<size_t> buffersDone;  // OnBufferDone count of each send's buffer
};

const OutputCase kCases[] = {
    {"RunningStatus",
     {{{0x90, 0x3C, 0x40, 0x3E, 0x40}, 0}, {{0xC0, 0x05}, 0}},
     {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}, {0x0C, 0xC0, 0x05, 0x00}},
     {0, 0, 0},
     {0, 0}},
    {"RealTimeInsideANoteOn",
     {{{0x90, 0x3C, 0xF8, 0x40}, 0}},
     {{0x0F, 0xF8, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x40}},
     {0, 0},
     {0}},
    {"SysexOverThreeSends",
     {{{0xF0, 0x01, 0x02, 0x03}, 0}, {{0x04}, 0}, {{0x05, 0xF7}, 0}},
     {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0x00, 0x00}},
     {0, 0, 0},
     {1, 1, 1}},
    {"ThreeSysexInOneBuffer",
     {{{0xF0, 0x01, 0xF7, 0xF0, 0x7E, 0x02, 0xF7, 0xF0, 0x01, 0x02, 0x03, 0xF7}, 0}, {{0x80, 0x3C, 0x00}, 0}},
     {{0x07, 0xF0, 0x01, 0xF7},
      {0x04, 0xF0, 0x7E, 0x02},
      {0x05, 0xF7, 0x00, 0x00},
      {0x04, 0xF0, 0x01, 0x02},
      {0x06, 0x03, 0xF7, 0x00},
      {0x08, 0x80, 0x3C, 0x00}},
     {0, 0, 0, 0, 0, 0},
     {1, 0}},
    // Later stamps are held back until 2 ms before they are due; a stamp in
    // the past goes out at once. Equal stamps keep their order.
    {"DueTimeOrder",
     {{{0x90, 0x3C, 0x40}, 10}, {{0x80, 0x3C, 0x40}, 5}, {{0xC0, 0x05}, -20}, {{0xB0, 0x07, 0x64}, 5}, {{0xFA}, 7}},
     {{0x0C, 0xC0, 0x05, 0x00},
      {0x08, 0x80, 0x3C, 0x40},
      {0x0B, 0xB0, 0x07, 0x64},
      {0x0F, 0xFA, 0x00, 0x00},
      {0x09, 0x90, 0x3C, 0x40}},
     {-20, 5, 5, 7, 10},
     {0, 0, 0, 0, 0}},
};

// The packet of the byte-count layout that carries what a standard packet does.
MidiPacket AsByteCount(const MidiPacket& p) {
  const uint8_t n = static_cast<uint8_t>(SimUsb::MidiCinLength(p[0] & 0xF));
  MidiPacket out{};
  for (uint8_t i = 0; i < n; ++i) out[i] = p[1 + i];
  out[3] = static_cast<uint8_t>((p[0] & 0xF0) | n);
  return out;
}

class MidiDeviceOutput : public ::testing::TestWithParam<std::tuple<OutputCase, bool>> {};

TEST_P(MidiDeviceOutput, ControllerReceivesThePacketsAtTheirTimes) {
  const auto& [c, vendor] = GetParam();
  OutputSink sink;
  MidiDeviceRig rig({.vendor = vendor});
  ASSERT_EQ(rig.opened, STATUS_SUCCESS);
  ASSERT_EQ(rig.sim->Layout(), vendor ? SimUsb::MidiWireLayout::ByteCount : SimUsb::MidiWireLayout::Standard);
  MidiOutputClient* out = rig.OpenOutput(&sink);

  const LONGLONG t0 = MidiNow100ns();
  const Sim::Nanos sentAt = Sim::Clock::Instance().Now();
  std::vector<LONG> results;
  for (const Timed& s : c.sends) results.push_back(rig.Send(out, s.bytes, t0 + s.dueMs * kMs100ns));
  rig.Run(20 * Sim::kMillisecond);

  const std::vector<SimUsb::MidiOutPacket> got = rig.sim->Received();
  ASSERT_EQ(got.size(), c.packets.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].raw, vendor ? AsByteCount(c.packets[i]) : c.packets[i]);
    EXPECT_EQ(got[i].cable, 0);
    // The pump looks 2 ms ahead: a packet leaves at the first tick at or
    // after 2 ms before its time stamp (the first tick is 1 ms after the
    // sends), and the controller takes its transfer then.
    const Sim::Nanos earliest = sentAt + (c.packetDueMs[i] - 2) * Sim::kMillisecond;
    Sim::Nanos tick = rig.start + Sim::kMillisecond;
    while (tick < earliest) tick += Sim::kMillisecond;
    EXPECT_EQ(got[i].time, tick);
  }
  EXPECT_EQ(rig.sim->PaddingPackets(), 0u);

  // A buffer that queued SysEx events comes back once, after its last byte
  // went out; Send said so with 1. Buffers of short messages were copied.
  for (size_t i = 0; i < c.sends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.DoneCount(c.sends[i].bytes.data()), c.buffersDone[i]);
    EXPECT_EQ(results[i], c.buffersDone[i] ? 1 : 0);
  }
  EXPECT_EQ(sink.done.size(), size_t(std::count(c.buffersDone.begin(), c.buffersDone.end(), 1)));
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiDeviceOutput, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Vendor" : "_AudioClass");
                         });

// Note-ons, 3 bytes each, all due now.
Bytes NoteOns(int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.insert(b.end(), {0x90, UCHAR(i & 0x7F), 0x40});
  return b;
}

TEST(MidiDevicePacing, ADinRatePortStaysInsideItsWindow) {
  OutputSink sink;
  MidiDeviceRig rig({.pacingRate = 3125});
  ASSERT_EQ(rig.opened, STATUS_SUCCESS);
  rig.sim->SetDrain(0, 0);
  MidiOutputClient* out = rig.OpenOutput(&sink);
  const Bytes bytes = NoteOns(100);
  ASSERT_EQ(rig.Send(out, bytes, MidiNow100ns()), 0);

  // 3125 bytes per second earn 3.125 bytes per 1 ms tick; the port takes
  // packets while fewer than 13 bytes are outstanding, so no tick sends
  // more than 13 + 2 bytes, and the bytes sent keep to the rate.
  size_t before = 0;
  for (int tick = 1; tick <= 120; ++tick) {
    rig.Run(Sim::kMillisecond);
    const size_t sent = rig.sim->ReceivedBytes().size();
    SCOPED_TRACE(tick);
    EXPECT_LE(sent - before, size_t(kMidiPacingWindow + 2));
    EXPECT_LE(sent, size_t(kMidiPacingWindow + 2) + size_t(3.125 * tick));
    EXPECT_GE(sent + 3, std::min(bytes.size(), size_t(3.125 * tick)));
    before = sent;
  }
  EXPECT_EQ(rig.sim->ReceivedBytes(), bytes);
}

TEST(MidiDeviceBackPressure, AFullControllerHoldsTransfers) {
  OutputSink sink;
  MidiDeviceRig rig;
  ASSERT_EQ(rig.opened, STATUS_SUCCESS);
  constexpr size_t kBuffer = 32;
  rig.sim->SetDrain(SimUsb::SimMidi::kDinBytesPerSecond, kBuffer);
  MidiOutputClient* out = rig.OpenOutput(&sink);
  const Bytes bytes = NoteOns(200);  // 600 bytes: a 128-packet transfer and a 72-packet one
  ASSERT_EQ(rig.Send(out, bytes, MidiNow100ns()), 0);

  rig.Run(2 * Sim::kMillisecond);
  // The first transfer filled the controller's buffer; the second waits, in
  // flight, for room.
  EXPECT_EQ(rig.sim->TransferSizes(), std::vector<size_t>{512});
  EXPECT_GT(rig.sim->Refusals(), 0u);
  EXPECT_EQ(rig.f.transport->MidiOutTransfersInFlight(), 1u);
  EXPECT_EQ(rig.f.bus->PendingRequests() >= 1, true);

  // The buffer drains a byte per 320 us; the held transfer goes in once
  // fewer than 32 bytes wait.
  const Sim::Nanos byteTime = Sim::kSecond / SimUsb::SimMidi::kDinBytesPerSecond;
  size_t maxBuffered = 0;
  for (int i = 0; i < 250; ++i) {
    rig.Run(Sim::kMillisecond);
    maxBuffered = std::max(maxBuffered, rig.sim->Buffered());
  }
  EXPECT_EQ(rig.sim->TransferSizes(), (std::vector<size_t>{512, 288}));
  EXPECT_EQ(rig.f.transport->MidiOutTransfersInFlight(), 0u);
  const std::vector<SimUsb::MidiOutPacket> got = rig.sim->Received();
  ASSERT_EQ(got.size(), 200u);
  const std::vector<SimUsb::MidiDinByte> din = rig.sim->DinBytes();
  ASSERT_EQ(din.size(), bytes.size());
  // The second transfer was taken when the 353rd byte had left (384 - 353 = 31
  // waiting), not before.
  const Sim::Nanos secondTaken = got[128].time;
  EXPECT_GE(secondTaken, din[352].time);
  EXPECT_LT(secondTaken, din[352].time + Sim::kMillisecond);
  // Nothing went in while the buffer was full: at most the first transfer's
  // 384 bytes ever waited (the second joined 31 waiting bytes with 216).
  EXPECT_LE(maxBuffered, 384u);
  // The line runs at DIN rate without a gap and keeps every byte in order.
  Bytes line;
  for (size_t i = 0; i < din.size(); ++i) {
    line.push_back(din[i].byte);
    if (i > 0) {
      EXPECT_EQ(din[i].time - din[i - 1].time, byteTime) << i;
    }
  }
  EXPECT_EQ(line, bytes);
}

}  // namespace
