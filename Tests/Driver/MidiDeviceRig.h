// MIDI against the simulated controller's MIDI side: the port engine and the
// MIDI interface on the real USB transport, the controller's bulk endpoints
// modelled by SimMidi, and the engine's output pump run every 1 ms by a
// kernel timer's DPC on the virtual clock.
#pragma once

#include <memory>
#include <vector>

#include "MidiTestRig.h"
#include "SimMidi.h"
#include "UsbTestSupport.h"

namespace mididevice {

using Bytes = std::vector<UCHAR>;
using miditest::InputSink;
using miditest::Message;
using miditest::OutputSink;

// The core stand-in hands out the real transport as the MIDI pipes.
struct TransportCore : miditest::FakeMidiDevice {
  MidiBulkPipes* MidiPipes() override { return pipes; }
  MidiBulkPipes* pipes = nullptr;
};

struct RigOptions {
  bool vendor = false;        // the MIDI interface as a vendor interface (byte-count packets)
  ULONG pacingRate = 0;       // output port 0's pacing rate, bytes per second
  bool highSpeed = true;
};

class MidiDeviceRig {
 public:
  explicit MidiDeviceRig(RigOptions options = {}) : f(Device(options)) {
    if (options.vendor) {
      Bytes c = f.device->ConfigurationDescriptor();
      for (size_t at = 0; at + 5 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 2] == 3) c[at + 5] = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
      }
      f.device->SetConfigurationDescriptor(c);
    }
    sim = std::make_unique<SimUsb::SimMidi>(*f.device);
    opened = f.Open();
    if (opened != STATUS_SUCCESS) return;
    core.pipes = f.transport.get();
    engine = std::make_unique<MidiPortEngine>(&core, &core);
    if (engine->Initialize() != STATUS_SUCCESS) opened = STATUS_INSUFFICIENT_RESOURCES;
    midi = std::make_unique<MidiInterface>(engine.get(), &core);
    rates[0] = options.pacingRate;
    MidiConfiguration config{1, 1, names, values, 1, names, values, rates};
    if (engine->ApplyConfiguration(config) != 0) opened = STATUS_UNSUCCESSFUL;
    core.state = kMidiStateRunning;
    f.transport->SetMidiInputCallback(&MidiPortEngine::MidiInputThunk, engine.get());
    NTSTATUS reading = STATUS_UNSUCCESSFUL;
    UsbTest::RunDriver([&] { reading = f.transport->StartBulkRead(f.transport->MidiInPipe(), 2); });
    if (reading != STATUS_SUCCESS) opened = reading;
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, &PumpDpc, this);
    LARGE_INTEGER due;
    due.QuadPart = -10000;  // 1 ms, then every 1 ms
    KeSetTimerEx(&timer_, due, 1, &dpc_);
    start = Sim::Clock::Instance().Now();
  }

  ~MidiDeviceRig() {
    if (engine) {
      KeCancelTimer(&timer_);
      KeFlushQueuedDpcs();
      UsbTest::RunDriver([&] { f.transport->StopBulkPipes(); });
      for (MidiOutputClient* c : outputs_) midi->CloseOutputClient(c);
      for (MidiInputClient* c : inputs_) midi->CloseInputClient(c);
      midi.reset();
      engine.reset();
    }
    if (opened == STATUS_SUCCESS) f.Close();
    sim.reset();
  }

  MidiOutputClient* OpenOutput(OutputSink* sink) {
    MidiOutputClient* c = midi->OpenOutputClient(sink, 0);
    outputs_.push_back(c);
    return c;
  }
  MidiInputClient* OpenInput(InputSink* sink) {
    MidiInputClient* c = midi->OpenInputClient(sink, 0);
    inputs_.push_back(c);
    midi->SetInputClientActive(c, true);
    return c;
  }
  LONG Send(MidiOutputClient* c, const Bytes& bytes, LONGLONG time) {
    return midi->SendOutput(c, time, bytes.data(), static_cast<ULONG>(bytes.size()));
  }

  // The virtual clock moves on; the pump ticks and transfers complete meanwhile.
  void Run(Sim::Nanos d) { UsbTest::Step(d); }

  // Everything readable from an input client now.
  static std::vector<Message> ReadAll(MidiInputClient* c, ULONG chunk = 64) {
    std::vector<Message> out;
    for (;;) {
      Bytes buffer(chunk);
      LONGLONG time = -1;
      bool complete = false;
      const LONG n = ReadInput(c, &time, buffer.data(), chunk, &complete);
      if (n <= 0) break;
      buffer.resize(n);
      out.push_back({time, buffer, complete});
    }
    return out;
  }

  bool LedgerClean() const { return f.LedgerClean(); }

  UsbTest::UsbFixture f;
  std::unique_ptr<SimUsb::SimMidi> sim;
  TransportCore core;
  std::unique_ptr<MidiPortEngine> engine;
  std::unique_ptr<MidiInterface> midi;
  NTSTATUS opened = STATUS_UNSUCCESSFUL;
  Sim::Nanos start = 0;  // when the pump timer was set: it ticks at start + k ms
  const WCHAR* names[1] = {u"Corvix DJ KR4400"};
  LONG values[1] = {0};
  ULONG rates[1] = {0};

 private:
  static SimUsb::DeviceOptions Device(const RigOptions& o) {
    SimUsb::DeviceOptions d;
    d.highSpeed = o.highSpeed;
    return d;
  }
  static void PumpDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<MidiDeviceRig*>(context)->engine->MidiOutputPump();
  }

  KTIMER timer_{};
  KDPC dpc_{};
  std::vector<MidiOutputClient*> outputs_;
  std::vector<MidiInputClient*> inputs_;
};

}  // namespace mididevice
