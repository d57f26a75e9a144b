// MIDI loopback: what an output client sends leaves as bulk OUT transfers,
// comes back as bulk IN transfers and reaches an input client unchanged.
#include "MidiTestRig.h"

namespace miditest {
namespace {

using Bytes = std::vector<UCHAR>;

class MidiLoopback : public MidiRig, public ::testing::WithParamInterface<MidiPacketLayout> {};

TEST_P(MidiLoopback, BytesComeBackUnchangedAndInOrder) {
  device.layout = GetParam();
  OutputSink out;
  InputSink in;
  MidiOutputClient* writer = midi->OpenOutputClient(&out, 0);
  MidiInputClient* reader = midi->OpenInputClient(&in, 0);
  ASSERT_TRUE(writer && reader);
  midi->SetInputClientActive(reader, true);

  // Messages with their own status bytes (running status would come back
  // expanded, real-time bytes go first) and SysEx of several lengths, some
  // split over sends.
  std::vector<Bytes> sends = {
      {0x90, 0x3C, 0x40, 0xB0, 0x07, 0x64},
      {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7},
      {0xC0, 0x05},
      {0xF0, 0x01, 0x02},
      {0x03, 0x04, 0x05, 0x06, 0x07},
      {0x08, 0xF7, 0xE0, 0x00, 0x40},
      {0xF2, 0x10, 0x20, 0xF6, 0xF0, 0x55, 0xF7},
  };
  Bytes big = {0xF0};
  for (int i = 0; i < 700; ++i) big.push_back(UCHAR(i & 0x7F));
  big.push_back(0xF7);
  sends.push_back(big);
  sends.push_back({0x80, 0x3C, 0x00});

  Bytes expected;
  const LONGLONG start = Now();
  for (size_t i = 0; i < sends.size(); ++i) {
    midi->SendOutput(writer, start + LONGLONG(i) * kMs, sends[i].data(), ULONG(sends[i].size()));
    expected.insert(expected.end(), sends[i].begin(), sends[i].end());
  }

  Bytes got;
  std::vector<LONGLONG> times;
  for (int tick = 0; tick < 100; ++tick) {
    device.transfers.clear();
    Tick();
    for (const Bytes& transfer : device.transfers) Receive(transfer);
    for (const Message& m : ReadAll(reader, 37)) {
      got.insert(got.end(), m.bytes.begin(), m.bytes.end());
      times.push_back(m.time);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GT(times.size(), 8u);
  EXPECT_EQ(out.done.size(), 6u);  // each buffer with SysEx bytes, once
  midi->CloseOutputClient(writer);
  midi->CloseInputClient(reader);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MidiLoopback,
                         ::testing::Values(MidiPacketLayout::Standard, MidiPacketLayout::ByteCount),
                         [](const auto& info) {
                           return info.param == MidiPacketLayout::Standard ? std::string("Standard")
                                                                           : std::string("ByteCount");
                         });

}  // namespace
}  // namespace miditest
