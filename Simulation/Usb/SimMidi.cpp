/*
 * Turns MIDI bytes into four-byte USB packets for the device's IN side, and takes apart and
 * records the transfers that reach its OUT side. The packet layout is read from the device's
 * interfaces once, at construction, and used in both directions. Received bytes either count as
 * sent at once or, with a drain rate set, wait in a buffer that a clock timer empties one byte at
 * a time; Ready refuses transfers while that buffer is full. Loopback queues a received transfer
 * back on the IN side unchanged. One mutex guards the records, the buffer and the drain state.
 */
#include "SimMidi.h"

#include <algorithm>

namespace SimUsb {

namespace {

constexpr uint8_t kMidiInterfaceNumber = 3;
constexpr uint8_t kVendorClass = 0xFF;

bool IsRealTime(uint8_t b) { return b >= 0xF8; }

// Length of the message a status byte begins (0: none, or SysEx).
size_t StatusLength(uint8_t s) {
  if (s < 0x80) return 0;
  // The mask catches 0xC0 to 0xDF, the channel messages with one data byte: 0xC5 & 0xE0 is 0xC0,
  // so 2, while 0x93 gives 0x80, so 3.
  if (s < 0xF0) return (s & 0xE0) == 0xC0 ? 2 : 3;
  switch (s) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return 0;
  }
}

// Code index number of a complete short message beginning with s.
uint8_t ShortCin(uint8_t s, size_t length) {
  // For channel messages the code index is the status's high nibble: 0x93 gives 0x9.
  if (s < 0xF0) return s >> 4;
  if (s >= 0xF8) return 0xF;
  if (length == 1) return 0x5;
  return length == 2 ? 0x2 : 0x3;
}

}  // namespace

MidiWireLayout MidiLayoutOf(const Kr4400Device& device) {
  for (const InterfaceInfo& i : device.Interfaces()) {
    if (i.number == kMidiInterfaceNumber && i.interfaceClass == kVendorClass) return MidiWireLayout::ByteCount;
  }
  return MidiWireLayout::Standard;
}

size_t MidiCinLength(uint8_t cin) {
  static constexpr uint8_t kLengths[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
  return kLengths[cin & 0xF];
}

MidiPacket MidiEventPacket(uint8_t cin, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t cable) {
  return {static_cast<uint8_t>((cable & 0xF) << 4 | (cin & 0xF)), b1, b2, b3};
}

MidiPacket MidiRawPacket(const std::vector<uint8_t>& bytes, uint8_t cable) {
  MidiPacket p{};
  const size_t n = std::min<size_t>(bytes.size(), 3);
  std::copy_n(bytes.begin(), n, p.begin());
  // The last byte carries the cable above and the byte count below: two bytes on cable 1 give
  // 0x12. Unused data bytes stay zero.
  p[3] = static_cast<uint8_t>((cable & 0xF) << 4 | n);
  return p;
}

// Parser state lives only for one call, so a message split over two calls is not joined. The
// byte-count layout needs no parsing and just cuts the stream into threes: 7 bytes become packets
// of 3, 3 and 1.
std::vector<MidiPacket> EncodeMidiStream(MidiWireLayout layout, const std::vector<uint8_t>& bytes, uint8_t cable) {
  std::vector<MidiPacket> out;
  if (layout == MidiWireLayout::ByteCount) {
    for (size_t at = 0; at < bytes.size(); at += 3) {
      out.push_back(MidiRawPacket(
          std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 3)), cable));
    }
    return out;
  }
  uint8_t running = 0;
  std::vector<uint8_t> message;  // a short message being collected
  std::vector<uint8_t> sysex;    // SysEx bytes not yet sent
  bool inSysex = false;
  auto put = [&](uint8_t cin, const std::vector<uint8_t>& b) {
    out.push_back(MidiEventPacket(cin, b.size() > 0 ? b[0] : 0, b.size() > 1 ? b[1] : 0, b.size() > 2 ? b[2] : 0,
                                  cable));
  };
  for (uint8_t b : bytes) {
    // Real-time bytes may fall inside any message, so they go out at once and leave the running
    // status, the partial message and the SysEx untouched.
    if (IsRealTime(b)) {
      put(0xF, {b});
      continue;
    }
    if (inSysex) {
      if (b < 0x80) {
        sysex.push_back(b);
        if (sysex.size() == 3) {
          put(0x4, sysex);
          sysex.clear();
        }
        continue;
      }
      // 0xF7 ends the SysEx; any other status ends it without one.
      if (b == 0xF7) sysex.push_back(b);
      // One to three bytes can be left, giving code 0x5, 0x6 or 0x7. For F0 01 02 03 F7 the first
      // three bytes went out with 0x4, and 03 F7 follows with 0x6.
      if (!sysex.empty()) put(static_cast<uint8_t>(0x4 + sysex.size()), sysex);
      sysex.clear();
      inSysex = false;
      if (b == 0xF7) continue;
    }
    if (b == 0xF0) {
      inSysex = true;
      running = 0;
      message.clear();
      sysex = {b};
      continue;
    }
    if (b >= 0x80) {
      message = {b};
      // Only channel statuses set up running status; system ones cancel it. A status arriving in
      // mid-message discards the bytes collected so far.
      running = b < 0xF0 ? b : 0;
    } else if (message.empty()) {
      if (running == 0) {
        // A data byte with no status to belong to is passed on as a single byte.
        put(0xF, {b});
        continue;
      }
      // Running status is written out in full, since each packet must stand alone: 90 3C 40 3E 40
      // yields 90 3C 40 and 90 3E 40.
      message = {running, b};
    } else {
      message.push_back(b);
    }
    const size_t length = StatusLength(message[0]);
    if (length == 0) {
      message.clear();  // undefined status: nothing to send
    } else if (message.size() == length) {
      put(ShortCin(message[0], length), message);
      message.clear();
    }
  }
  // A SysEx still open here has sent its whole packets; one or two bytes
  // left over have no packet of their own until the SysEx goes on.
  return out;
}

SimMidi::SimMidi(Kr4400Device& device) : device_(device), layout_(MidiLayoutOf(device)) {
  device_.SetMidiOutSink(this);
}

SimMidi::~SimMidi() {
  // Detaches from the device before the shared flag is cleared. Echo timers are not cancelled, as
  // their ids are not kept; they hold their own reference to the flag and do nothing once it is
  // false.
  device_.SetMidiOutSink(nullptr);
  std::lock_guard lock(mutex_);
  *alive_ = false;
  if (drainScheduled_) Sim::Clock::Instance().Cancel(drainTimer_);
}

void SimMidi::QueuePackets(const std::vector<MidiPacket>& packets, size_t packetsPerTransfer, size_t padTo) {
  if (packetsPerTransfer == 0) packetsPerTransfer = 1;
  size_t at = 0;
  // Runs at least once, so an empty packet list still queues one transfer, holding padTo zero
  // packets.
  do {
    const size_t end = std::min(packets.size(), at + packetsPerTransfer);
    std::vector<uint8_t> transfer;
    for (size_t i = at; i < end; ++i) transfer.insert(transfer.end(), packets[i].begin(), packets[i].end());
    for (size_t n = end - at; n < padTo; ++n) transfer.insert(transfer.end(), 4, 0);
    device_.QueueMidiIn(std::move(transfer));
    at = end;
  } while (at < packets.size());
}

void SimMidi::QueueStream(const std::vector<uint8_t>& bytes, uint8_t cable) {
  const std::vector<MidiPacket> packets = EncodeMidiStream(layout_, bytes, cable);
  // Everything goes into a single transfer, even when no packet results, as for a lone 0xF0 in the
  // standard layout.
  QueuePackets(packets, std::max<size_t>(packets.size(), 1));
}

void SimMidi::QueueTransfer(std::vector<uint8_t> bytes) { device_.QueueMidiIn(std::move(bytes)); }

std::vector<MidiOutPacket> SimMidi::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<uint8_t> SimMidi::ReceivedBytes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const MidiOutPacket& p : received_) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

std::vector<size_t> SimMidi::TransferSizes() const {
  std::lock_guard lock(mutex_);
  return transferSizes_;
}

size_t SimMidi::PaddingPackets() const {
  std::lock_guard lock(mutex_);
  return padding_;
}

// Bytes still waiting in the drain buffer and the refusal count are kept, so waiting bytes can
// still appear in the DIN record afterwards.
void SimMidi::ClearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
  transferSizes_.clear();
  padding_ = 0;
  din_.clear();
}

void SimMidi::SetDrain(uint32_t bytesPerSecond, size_t bufferBytes) {
  std::lock_guard lock(mutex_);
  rate_ = bytesPerSecond;
  capacity_ = bufferBytes;
  // Emptying the buffer here keeps the bytes in order, as later ones bypass it, and keeps
  // ScheduleDrainLocked from dividing by a zero rate: it returns early on an empty buffer.
  if (rate_ == 0) {
    // Without a drain nothing is held: what waits goes out at once.
    for (size_t i = bufferHead_; i < buffer_.size(); ++i) din_.push_back({Sim::Clock::Instance().Now(), buffer_[i]});
    buffer_.clear();
    bufferHead_ = 0;
  }
}

std::vector<MidiDinByte> SimMidi::DinBytes() const {
  std::lock_guard lock(mutex_);
  return din_;
}

size_t SimMidi::Buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size() - bufferHead_;
}

size_t SimMidi::Refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

void SimMidi::SetLoopback(bool on) {
  std::lock_guard lock(mutex_);
  loopback_ = on;
}

bool SimMidi::Ready(size_t) {
  std::lock_guard lock(mutex_);
  // The transfer's length is ignored, so an accepted one may overfill the buffer: with a capacity
  // of 8 and 7 bytes waiting, 16 three-byte packets leave 55. A capacity of 0 refuses everything
  // while a drain is set.
  if (rate_ == 0 || buffer_.size() - bufferHead_ < capacity_) return true;
  ++refusals_;
  return false;
}

void SimMidi::Receive(const uint8_t* data, size_t length) {
  const Sim::Nanos now = Sim::Clock::Instance().Now();
  bool echo;
  {
    std::lock_guard lock(mutex_);
    transferSizes_.push_back(length);
    // A trailing part shorter than a packet carries no event.
    for (size_t at = 0; at + 4 <= length; at += 4) {
      MidiOutPacket p;
      p.time = now;
      std::copy_n(data + at, 4, p.raw.begin());
      // An all-zero packet is filler in either layout: counted, but not recorded as received.
      if (p.raw == MidiPacket{}) {
        ++padding_;
        continue;
      }
      size_t n;
      if (layout_ == MidiWireLayout::ByteCount) {
        p.cable = p.raw[3] >> 4;
        n = p.raw[3] & 3;
        p.bytes.assign(p.raw.begin(), p.raw.begin() + n);
      } else {
        p.cable = p.raw[0] >> 4;
        p.cin = p.raw[0] & 0xF;
        n = MidiCinLength(p.cin);
        p.bytes.assign(p.raw.begin() + 1, p.raw.begin() + 1 + n);
      }
      if (rate_ == 0) {
        for (uint8_t b : p.bytes) din_.push_back({now, b});
      } else {
        buffer_.insert(buffer_.end(), p.bytes.begin(), p.bytes.end());
      }
      received_.push_back(std::move(p));
    }
    if (rate_ != 0) ScheduleDrainLocked();
    echo = loopback_;
  }
  // Echoes the raw transfer, padding and any short tail included, after the mutex is released.
  if (echo) ScheduleEcho(std::vector<uint8_t>(data, data + length));
}

// The caller holds mutex_. At most one drain timer is pending, and each one sends a single byte.
void SimMidi::ScheduleDrainLocked() {
  if (drainScheduled_ || bufferHead_ == buffer_.size()) return;
  const Sim::Nanos now = Sim::Clock::Instance().Now();
  // A byte takes 1/rate s on the wire; an idle line starts with the next one.
  const Sim::Nanos period = Sim::kSecond / rate_;
  if (nextDeparture_ < now) nextDeparture_ = now;
  // Counting from the previous departure keeps the spacing even: at 3125 bytes per second, bytes
  // queued together leave 320 us apart.
  nextDeparture_ += period;
  drainScheduled_ = true;
  std::shared_ptr<bool> alive = alive_;
  drainTimer_ = Sim::Clock::Instance().ScheduleAt(nextDeparture_, [this, alive] {
    if (*alive) DrainOne();
  });
}

void SimMidi::DrainOne() {
  std::lock_guard lock(mutex_);
  drainScheduled_ = false;
  if (bufferHead_ < buffer_.size()) {
    // Advancing the head avoids shifting the vector for each byte; the storage is reset once all
    // of it has been sent.
    din_.push_back({Sim::Clock::Instance().Now(), buffer_[bufferHead_++]});
    if (bufferHead_ == buffer_.size()) {
      buffer_.clear();
      bufferHead_ = 0;
    }
  }
  ScheduleDrainLocked();
}

void SimMidi::ScheduleEcho(std::vector<uint8_t> bytes) {
  // Queued from a clock timer, not here: the host controller may be holding
  // its own lock while it hands the transfer over, and the IN notice takes it.
  std::shared_ptr<bool> alive = alive_;
  Sim::Clock::Instance().ScheduleAt(Sim::Clock::Instance().Now(), [this, alive, bytes = std::move(bytes)] {
    if (*alive) device_.QueueMidiIn(bytes);
  });
}

}  // namespace SimUsb
