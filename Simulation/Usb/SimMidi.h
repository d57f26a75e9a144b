// The simulated KR4400 controller, MIDI side. It stands behind the bulk MIDI
// endpoints of the controller's USB side (SimUsbDevice.h):
//  - bulk IN: a test scripts what the controller sends, as 4-byte USB-MIDI
//    event packets (cable 0 unless told) batched into transfers, with
//    all-zero packets as padding, or as raw transfer bytes;
//  - bulk OUT: every packet the host sends is decoded and stamped with the
//    virtual time at which the controller took its transfer;
//  - a drain at DIN rate (3125 bytes per second by default) empties the
//    controller's output buffer one MIDI byte at a time; while the buffer is
//    full the OUT endpoint answers NAK, so the host's transfers wait;
//  - an optional loopback sends every OUT transfer back on IN, unchanged.
//
// Packets follow one of two layouts: the standard one of an audio-class MIDI
// streaming interface (class 1, subclass 3): byte 0 = cable << 4 | code index
// number, bytes 1..3 = the MIDI bytes padded with 0; or the byte-count one of
// a vendor interface (class 255): bytes 0..2 = the MIDI bytes, byte 3 =
// cable << 4 | number of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "SimClock.h"
#include "SimUsbDevice.h"

namespace SimUsb {

enum class MidiWireLayout { Standard, ByteCount };

using MidiPacket = std::array<uint8_t, 4>;

// The layout the controller's MIDI interface (interface 3) calls for: a
// vendor interface speaks byte-count packets, anything else standard ones.
MidiWireLayout MidiLayoutOf(const Kr4400Device& device);

// Number of MIDI bytes a packet of this code index number carries (0 for the
// reserved numbers 0 and 1).
size_t MidiCinLength(uint8_t cin);

// One standard packet: cable, code index number and up to three MIDI bytes.
MidiPacket MidiEventPacket(uint8_t cin, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t cable = 0);
// One byte-count packet carrying `bytes` (at most 3; more are not sent).
MidiPacket MidiRawPacket(const std::vector<uint8_t>& bytes, uint8_t cable = 0);

// The packets a controller sends for a MIDI byte stream. Standard layout:
// one packet per message, running status written out in full, real-time
// bytes in packets of their own where they occur (also inside a SysEx), a
// SysEx in packets of three bytes ending in a packet of one to three; stray
// data bytes as single bytes (code index 0xF); of a SysEx left open at the
// end only its whole 3-byte packets are sent (script a SysEx that arrives in
// pieces with MidiEventPacket). Byte-count layout: the bytes as they come,
// three per packet.
std::vector<MidiPacket> EncodeMidiStream(MidiWireLayout layout, const std::vector<uint8_t>& bytes,
                                         uint8_t cable = 0);

// One packet the controller took from the bulk OUT endpoint.
struct MidiOutPacket {
  Sim::Nanos time = 0;  // when its transfer was taken
  uint8_t cable = 0;
  uint8_t cin = 0;      // standard layout: the code index number; byte-count: 0
  std::vector<uint8_t> bytes;  // the MIDI bytes it carries
  MidiPacket raw{};
  bool operator==(const MidiOutPacket&) const = default;
};

// One MIDI byte leaving the drain.
struct MidiDinByte {
  Sim::Nanos time = 0;
  uint8_t byte = 0;
  bool operator==(const MidiDinByte&) const = default;
};

class SimMidi : public MidiOutSink {
 public:
  // Attaches itself to the device's bulk MIDI endpoints; the layout is the
  // one the device's MIDI interface calls for. Destroy it while the clock is
  // idle (its drain and loopback run from clock timers).
  explicit SimMidi(Kr4400Device& device);
  ~SimMidi() override;
  SimMidi(const SimMidi&) = delete;
  SimMidi& operator=(const SimMidi&) = delete;

  MidiWireLayout Layout() const { return layout_; }

  // Bulk IN. The packets go out `packetsPerTransfer` to a transfer; a
  // transfer with fewer packets than `padTo` is filled up with all-zero
  // packets.
  void QueuePackets(const std::vector<MidiPacket>& packets, size_t packetsPerTransfer = 16, size_t padTo = 0);
  // The packets of a MIDI byte stream (EncodeMidiStream), one transfer.
  void QueueStream(const std::vector<uint8_t>& bytes, uint8_t cable = 0);
  // One IN transfer of exactly these bytes (any length).
  void QueueTransfer(std::vector<uint8_t> bytes);

  // Bulk OUT: the packets taken so far, oldest first (all-zero padding
  // packets are counted, not kept), and their MIDI bytes in order.
  std::vector<MidiOutPacket> Received() const;
  std::vector<uint8_t> ReceivedBytes() const;
  std::vector<size_t> TransferSizes() const;  // bytes of each OUT transfer taken
  size_t PaddingPackets() const;
  void ClearReceived();

  // The drain: `bytesPerSecond` 0 turns it off (the buffer then never
  // fills); the buffer counts MIDI bytes and is full at `bufferBytes`.
  void SetDrain(uint32_t bytesPerSecond, size_t bufferBytes);
  std::vector<MidiDinByte> DinBytes() const;
  size_t Buffered() const;
  // OUT transfers the endpoint answered with NAK (each retry counts).
  size_t Refusals() const;

  void SetLoopback(bool on);

  // MidiOutSink.
  bool Ready(size_t length) override;
  void Receive(const uint8_t* data, size_t length) override;

  static constexpr uint32_t kDinBytesPerSecond = 3125;
  static constexpr size_t kDefaultBufferBytes = 256;

 private:
  void ScheduleDrainLocked();
  void DrainOne();
  void ScheduleEcho(std::vector<uint8_t> bytes);

  Kr4400Device& device_;
  const MidiWireLayout layout_;
  mutable std::mutex mutex_;
  std::vector<MidiOutPacket> received_;
  std::vector<size_t> transferSizes_;
  size_t padding_ = 0;
  uint32_t rate_ = kDinBytesPerSecond;
  size_t capacity_ = kDefaultBufferBytes;
  std::vector<uint8_t> buffer_;  // bytes waiting for the drain, oldest first
  size_t bufferHead_ = 0;
  std::vector<MidiDinByte> din_;
  Sim::Nanos nextDeparture_ = 0;
  bool drainScheduled_ = false;
  Sim::Clock::TimerId drainTimer_ = 0;
  size_t refusals_ = 0;
  bool loopback_ = false;
  // Cleared at destruction, so a timer that fires late does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace SimUsb
