// A MIDI port engine and MIDI interface on a stand-in device: the device core
// and the bulk pipes are replaced by a recorder, time is the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "MidiFakeDevice.h"
#include "SimClock.h"
#include "kr_kernel_sim.h"

namespace miditest {

struct OutputSink : MidiOutputClientCallback {
  void OnBufferDone(MidiOutputClient*, const void* buffer) override { done.push_back(buffer); }
  void OnConfigurationChanged(MidiOutputClient* client, ULONG identifier) override {
    ++reconfigurations;
    if (adopt) client->identifier = identifier;
  }
  size_t DoneCount(const void* buffer) const { return std::count(done.begin(), done.end(), buffer); }
  std::vector<const void*> done;
  int reconfigurations = 0;
  bool adopt = true;
};

struct Message {
  LONGLONG time;
  std::vector<UCHAR> bytes;
  bool complete;
  bool operator==(const Message&) const = default;
};

struct InputSink : MidiInputClientCallback {
  LONG OnMessage(MidiInputClient*, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) override {
    offered.push_back({time, std::vector<UCHAR>(bytes, bytes + length), complete});
    return takeDirectly ? 0 : 1;
  }
  void OnDataAvailable(MidiInputClient*) override { ++dataAvailable; }
  void OnConfigurationChanged(MidiInputClient* client, ULONG identifier) override {
    ++reconfigurations;
    if (adopt) client->identifier = identifier;
  }
  bool takeDirectly = false;
  bool adopt = true;
  std::vector<Message> offered;
  int dataAvailable = 0;
  int reconfigurations = 0;
};

constexpr LONGLONG kMs = 10000;  // 100 ns units

// One device: engine, interface, an applied configuration with 2 input and 2
// output ports, MIDI running; the clock starts at 1 s.
class MidiRig : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset(Sim::kSecond);
    KrKernel::ClearAllocationFailures();
    poolBefore_ = KrKernel::PoolUsageTotal();
    Build();
  }
  void TearDown() override {
    Teardown();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::PoolUsageTotal(), poolBefore_) << "pool blocks leaked";
  }

  void Build() {
    device.inputPorts = ports;
    device.outputPorts = ports;
    engine = new MidiPortEngine(&device, &device);
    ASSERT_EQ(engine->Initialize(), STATUS_SUCCESS);
    midi = new MidiInterface(engine, &device);
    Apply(7);
  }
  void Teardown() {
    delete midi;
    delete engine;
    midi = nullptr;
    engine = nullptr;
  }

  // Applies configuration `id` (MIDI stopped meanwhile) and runs MIDI.
  void Apply(ULONG id) {
    MidiConfiguration c{};
    c.identifier = id;
    c.inputPortCount = ports;
    c.inputPortNames = names;
    c.inputPortValues = inputValues;
    c.outputPortCount = ports;
    c.outputPortNames = names;
    c.outputPortValues = outputValues;
    c.outputPacingRates = rates;
    device.state = kMidiStateStopped;
    ASSERT_EQ(engine->ApplyConfiguration(c), 0);
    device.state = kMidiStateRunning;
  }

  LONGLONG Now() { return MidiNow100ns(); }

  // One 1 ms tick: the clock moves on and the pump runs in its DPC.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      Sim::Clock::Instance().Advance(Sim::kMillisecond);
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      engine->MidiOutputPump();
      KeLowerIrql(old);
    }
  }

  // Packets sent from now on.
  std::vector<Packet> Sent() { return device.packets; }
  void ClearSent() { device.packets.clear(); }

  LONG Send(MidiOutputClient* c, std::vector<UCHAR> const& bytes, LONGLONG time) {
    return midi->SendOutput(c, time, bytes.data(), static_cast<ULONG>(bytes.size()));
  }

  // The bulk IN completion with these bytes, at DISPATCH_LEVEL.
  void Receive(const std::vector<UCHAR>& bytes) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    engine->MidiInputPacketCallback(bytes.data(), static_cast<ULONG>(bytes.size()));
    KeLowerIrql(old);
  }

  // Everything readable from an input client now.
  std::vector<Message> ReadAll(MidiInputClient* c, ULONG chunk = 64) {
    std::vector<Message> out;
    for (;;) {
      std::vector<UCHAR> buffer(chunk);
      LONGLONG time = -1;
      bool complete = false;
      const LONG n = ReadInput(c, &time, buffer.data(), chunk, &complete);
      if (n <= 0) break;
      buffer.resize(n);
      out.push_back({time, buffer, complete});
    }
    return out;
  }

  ULONG ports = 2;
  const WCHAR* names[2] = {u"Corvix DJ KR4400", u"Corvix DJ KR4400 2"};
  LONG inputValues[2] = {0, 0};
  LONG outputValues[2] = {0, 0};
  ULONG rates[2] = {0, 0};
  FakeMidiDevice device;
  MidiPortEngine* engine = nullptr;
  MidiInterface* midi = nullptr;

 private:
  KrKernel::PoolUsage poolBefore_;
};

}  // namespace miditest
