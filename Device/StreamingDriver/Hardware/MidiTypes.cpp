#include "MidiTypes.h"

ULONG MidiEventLength(UCHAR code) {
  switch (code) {
    case 0x0:
    case 0x1:
      return 0;
    case 0x2:
    case 0x6:
    case 0xC:
    case 0xD:
      return 2;
    case 0x3:
    case 0x4:
    case 0x7:
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
      return 3;
    case 0x5:
    case 0xF:
      return 1;
    case 0x89:
    case kMidiAwaitData1:
      return 1;
    case 0x8A:
    case kMidiAwaitData2:
      return 2;
    case 0x8B:
      return 3;
    case kMidiNoEvent:
      return 0;
    default:
      return code >= 0x80 ? (code & 3u) : 0;
  }
}

namespace {
// Message length and CIN of the system status bytes 0xF0..0xFF.
struct SystemStatus {
  UCHAR length;
  UCHAR cin;
};
constexpr SystemStatus kSystemStatus[16] = {
    {0, 0xFF}, {2, 0x2}, {3, 0x3}, {2, 0x2}, {0, 0xFF}, {0, 0xFF}, {1, 0x5}, {1, 0x5},  // F0..F7
    {1, 0xF},  {0, 0xFF}, {1, 0xF}, {1, 0xF}, {1, 0xF}, {0, 0xFF}, {1, 0xF}, {1, 0xF},  // F8..FF
};
}  // namespace

ULONG MidiStatusLength(UCHAR byte) {
  if (byte < 0x80) return 0;
  if (byte < 0xF0) {
    const UCHAR kind = byte & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
  }
  return kSystemStatus[byte & 0xF].length;
}

UCHAR MidiStatusToCin(UCHAR byte) {
  if (byte < 0x80) return 0xFF;
  if (byte < 0xF0) return static_cast<UCHAR>(byte >> 4);
  return kSystemStatus[byte & 0xF].cin;
}

MidiPacketLayout MidiLayoutForInterface(UCHAR interfaceClass, UCHAR interfaceSubClass) {
  if (interfaceClass == 1 && interfaceSubClass == 3) return MidiPacketLayout::Standard;
  if (interfaceClass == 255) return MidiPacketLayout::ByteCount;
  return MidiPacketLayout::Standard;
}

void MidiEncodePacket(MidiPacketLayout layout, const MidiEvent& event, ULONG cable, UCHAR packet[4]) {
  const UCHAR cableBits = static_cast<UCHAR>((cable & 0xF) << 4);
  if (layout == MidiPacketLayout::ByteCount) {
    packet[0] = event.bytes[0];
    packet[1] = event.bytes[1];
    packet[2] = event.bytes[2];
    packet[3] = static_cast<UCHAR>(cableBits | (MidiEventLength(event.code) & 3u));
    return;
  }
  packet[0] = static_cast<UCHAR>(cableBits | (event.code & 0xF));
  packet[1] = event.bytes[0];
  packet[2] = event.bytes[1];
  packet[3] = event.bytes[2];
}

void MidiDecodePacket(MidiPacketLayout layout, const UCHAR packet[4], MidiEvent* event, ULONG* cable) {
  if (layout == MidiPacketLayout::ByteCount) {
    event->code = static_cast<UCHAR>(kMidiRawBytes + (packet[3] & 3u));
    event->bytes[0] = packet[0];
    event->bytes[1] = packet[1];
    event->bytes[2] = packet[2];
    *cable = packet[3] >> 4;
    return;
  }
  event->code = packet[0] & 0xF;
  event->bytes[0] = packet[1];
  event->bytes[1] = packet[2];
  event->bytes[2] = packet[3];
  *cable = packet[0] >> 4;
}

LONGLONG MidiNow100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  const LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  // Split so counter x 10^7 cannot overflow.
  return (counter.QuadPart / f) * 10000000 + (counter.QuadPart % f) * 10000000 / f;
}
