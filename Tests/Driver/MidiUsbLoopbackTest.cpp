// MIDI through the USB transport and the simulated controller: the pump's
// packets leave on the bulk OUT pipe, the controller's MIDI IN returns them on
// the bulk IN pipe, and an input client reads back what an output client sent.
#include "MidiFakeDevice.h"
#include "UsbTestSupport.h"

namespace {

using Bytes = std::vector<UCHAR>;
using UsbTest::RunDriver;
using UsbTest::Step;

// The core stand-in hands out the real transport as the MIDI pipes.
struct TransportCore : miditest::FakeMidiDevice {
  MidiBulkPipes* MidiPipes() override { return pipes; }
  MidiBulkPipes* pipes = nullptr;
};

struct Sink : MidiOutputClientCallback, MidiInputClientCallback {
  void OnBufferDone(MidiOutputClient*, const void*) override { ++buffersDone; }
  void OnConfigurationChanged(MidiOutputClient*, ULONG) override {}
  LONG OnMessage(MidiInputClient*, LONGLONG, const UCHAR*, ULONG, bool) override { return 1; }
  void OnDataAvailable(MidiInputClient*) override {}
  void OnConfigurationChanged(MidiInputClient*, ULONG) override {}
  int buffersDone = 0;
};

class MidiUsbLoopback : public ::testing::TestWithParam<bool> {};

TEST_P(MidiUsbLoopback, SentBytesComeBackThroughTheController) {
  const bool vendor = GetParam();
  UsbTest::UsbFixture f;
  if (vendor) {
    // The MIDI streaming interface as a vendor interface (class 255).
    Bytes c = f.device->ConfigurationDescriptor();
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
      if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 2] == 3) c[at + 5] = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
    }
    f.device->SetConfigurationDescriptor(c);
  }
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  ASSERT_EQ(f.transport->MidiLayout(), vendor ? MidiPacketLayout::ByteCount : MidiPacketLayout::Standard);

  Bytes got;
  int buffersDone = 0;
  {
    TransportCore core;
    core.pipes = f.transport.get();
    MidiPortEngine engine(&core, &core);
    ASSERT_EQ(engine.Initialize(), STATUS_SUCCESS);
    MidiInterface midi(&engine, &core);
    const WCHAR* names[] = {u"Corvix DJ KR4400", u"Corvix DJ KR4400"};
    LONG values[] = {0, 0};
    ULONG rates[] = {0, 0};
    MidiConfiguration config{1, 1, names, values, 1, names, values, rates};
    ASSERT_EQ(engine.ApplyConfiguration(config), 0);
    core.state = kMidiStateRunning;
    f.transport->SetMidiInputCallback(&MidiPortEngine::MidiInputThunk, &engine);
    NTSTATUS reading = STATUS_UNSUCCESSFUL;
    RunDriver([&] { reading = f.transport->StartBulkRead(f.transport->MidiInPipe(), 2); });
    ASSERT_EQ(reading, STATUS_SUCCESS);

    Sink sink;
    MidiOutputClient* out = midi.OpenOutputClient(&sink, 0);
    MidiInputClient* in = midi.OpenInputClient(&sink, 0);
    midi.SetInputClientActive(in, true);
    Bytes sysex(600, 0x33);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const std::vector<Bytes> sends = {{0x90, 0x3C, 0x40}, sysex, {0xB0, 0x07, 0x64, 0xC0, 0x05}};
    Bytes expected;
    for (const Bytes& s : sends) {
      midi.SendOutput(out, MidiNow100ns(), s.data(), ULONG(s.size()));
      expected.insert(expected.end(), s.begin(), s.end());
    }
    for (int tick = 0; tick < 20; ++tick) {
      RunDriver([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        engine.MidiOutputPump();
        KeLowerIrql(old);
      });
      Step(Sim::kMillisecond);
      // The controller's MIDI IN gives back what reached its MIDI OUT.
      const Bytes wire = f.device->TakeMidiOut();
      for (size_t at = 0; at < wire.size(); at += 64) {
        f.device->QueueMidiIn(Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 64)));
      }
      Step(Sim::kMillisecond);
      UCHAR buffer[256];
      LONGLONG time;
      bool complete;
      for (LONG n; (n = ReadInput(in, &time, buffer, sizeof buffer, &complete)) > 0;) got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, expected);
    RunDriver([&] { f.transport->StopBulkPipes(); });
    midi.CloseOutputClient(out);
    midi.CloseInputClient(in);
    buffersDone = sink.buffersDone;
  }
  EXPECT_EQ(buffersDone, 1);  // the SysEx buffer
  f.Close();
  EXPECT_TRUE(f.LedgerClean());
}

INSTANTIATE_TEST_SUITE_P(Interfaces, MidiUsbLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vendor" : "AudioClass"; });

}  // namespace
