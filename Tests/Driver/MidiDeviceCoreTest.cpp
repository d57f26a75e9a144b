// MIDI through the device model's own core on the simulated controller: the
// core starts MIDI for the first active client, its 1 ms timer runs the
// output pump, and the controller's MIDI side loops OUT back to IN.
#include "DeviceModelTestRig.h"
#include "MidiDeviceRig.h"

namespace {

using Bytes = std::vector<UCHAR>;
using UsbTest::RunDriver;
using UsbTest::Step;

TEST(MidiDeviceCore, TheCoreRunsThePumpAndTheControllerLoopsBack) {
  ModelTest::ModelRig rig;
  miditest::OutputSink outSink;
  miditest::InputSink inSink;
  SimUsb::SimMidi sim(*rig.device);
  sim.SetLoopback(true);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  UsbDeviceCore& core = rig.Core();
  auto midi = std::make_unique<MidiInterface>(&core.MidiEngine(), rig.model->MidiModel());

  MidiInputClient* in = midi->OpenInputClient(&inSink, 0);
  MidiOutputClient* out = midi->OpenOutputClient(&outSink, 0);
  RunDriver([&] { midi->SetInputClientActive(in, true); });
  Step(20 * Sim::kMillisecond);
  ASSERT_EQ(core.MidiStateValue(), kMidiStateRunning);

  Bytes sysex(100, 0x55);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<Bytes> sends = {{0x90, 0x3C, 0x40, 0x3E, 0x40}, sysex, {0xB0, 0x07, 0x64}};
  Bytes expected;
  LONG sysexResult = -1;
  RunDriver([&] {
    for (const Bytes& s : sends) {
      const LONG r = midi->SendOutput(out, MidiNow100ns(), s.data(), ULONG(s.size()));
      if (&s == &sends[1]) sysexResult = r;
    }
  });
  // The controller sees running status written out in full.
  expected = {0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40};
  expected.insert(expected.end(), sysex.begin(), sysex.end());
  expected.insert(expected.end(), sends[2].begin(), sends[2].end());
  EXPECT_EQ(sysexResult, 1);

  Bytes got;
  LONGLONG last = 0;
  for (int i = 0; i < 50; ++i) {
    Step(Sim::kMillisecond);
    for (const miditest::Message& m : mididevice::MidiDeviceRig::ReadAll(in)) {
      EXPECT_GE(m.time, last);
      last = m.time;
      got.insert(got.end(), m.bytes.begin(), m.bytes.end());
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sim.ReceivedBytes(), expected);
  EXPECT_EQ(outSink.DoneCount(sends[1].data()), 1u);

  midi->CloseOutputClient(out);
  midi->CloseInputClient(in);
  // The last client gone, the pump stops MIDI.
  Step(20 * Sim::kMillisecond);
  EXPECT_EQ(core.MidiStateValue(), kMidiStateStopped);
  midi.reset();
}

}  // namespace
