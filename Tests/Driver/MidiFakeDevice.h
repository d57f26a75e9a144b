// A stand-in for the device core, the MIDI bulk pipes and the device model
// of one device, recording what the MIDI port engine asks of them.
#pragma once

#include <array>
#include <vector>

#include "MidiInterface.h"

namespace miditest {

using Packet = std::array<UCHAR, 4>;

// Core, bulk pipes and model of one device, recording what the engine asks.
class FakeMidiDevice : public MidiCoreLink, public MidiBulkPipes, public MidiModelLink {
 public:
  // Core.
  void MidiRequest(ULONG) override { ++midiRequests; }
  BOOLEAN IsMidiRunning() override { return state == kMidiStateStarting || state == kMidiStateRunning; }
  void SetMidiConfiguration(const MidiConfiguration& record) override {
    pacing.assign(record.outputPortCount, MidiPacingRecord{});
    for (ULONG i = 0; i < record.outputPortCount; ++i) {
      if (record.outputPacingRates) pacing[i] = MidiPacingForRate(record.outputPacingRates[i]);
    }
  }
  ULONG MidiState() override { return state; }
  void MidiStartStop(BOOLEAN on, BOOLEAN) override { on ? ++starts : ++stops; }
  BOOLEAN IsMidiTimerRunning() override { return timerRunning; }
  void SetMidiPumpIdle(BOOLEAN idle) override { pumpIdle = idle; }
  MidiPacingRecord* MidiPacing(ULONG port) override { return port < pacing.size() ? &pacing[port] : nullptr; }
  MidiBulkPipes* MidiPipes() override { return this; }

  // Bulk pipes: a transfer takes transferPackets packets.
  LONG AppendMidiEvent(const MidiEvent& event, ULONG cable) override {
    Packet p;
    MidiEncodePacket(layout, event, cable, p.data());
    ++packetCount;
    if (keepPackets) {
      packets.push_back(p);
      pendingTransfer.insert(pendingTransfer.end(), p.begin(), p.end());
    }
    if (++pendingPackets >= transferPackets) {
      FlushMidiOut();
      return 1;
    }
    return 0;
  }
  ULONG MidiOutPacketRoom(ULONG transfers) override {
    return ULONG((transfers ? transfers : 1) * transferPackets - pendingPackets);
  }
  void FlushMidiOut() override {
    if (pendingPackets == 0) return;
    if (keepPackets) transfers.push_back(pendingTransfer);
    pendingTransfer.clear();
    pendingPackets = 0;
    ++transferCount;
  }
  ULONG MidiOutTransfersInFlight() override { return inFlight; }
  MidiPacketLayout MidiLayout() override { return layout; }

  // Model.
  void GetMidiPortCounts(ULONG* in, ULONG* out) override {
    *in = inputPorts;
    *out = outputPorts;
  }

  ULONG state = kMidiStateStopped;
  bool timerRunning = true;
  bool pumpIdle = true;
  int midiRequests = 0;
  int starts = 0;
  int stops = 0;
  ULONG inFlight = 0;
  size_t transferPackets = 16;
  MidiPacketLayout layout = MidiPacketLayout::Standard;
  ULONG inputPorts = 1;
  ULONG outputPorts = 1;
  std::vector<MidiPacingRecord> pacing;
  bool keepPackets = true;      // false: only count them
  size_t packetCount = 0;
  size_t transferCount = 0;
  size_t pendingPackets = 0;
  std::vector<Packet> packets;  // every packet appended, in order
  std::vector<UCHAR> pendingTransfer;
  std::vector<std::vector<UCHAR>> transfers;
};

}  // namespace miditest
