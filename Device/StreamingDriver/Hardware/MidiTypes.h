// MIDI events, USB-MIDI event packets, the MIDI configuration record and the
// seams through which the MIDI port engine reaches the device core and the
// USB transport.
#pragma once

#include <ntddk.h>

#include <new>
#include <utility>

#include "QueuedLock.h"

// ---------------------------------------------------------------------------
// Events

// One MIDI event inside the driver: a code byte and three MIDI bytes. Codes:
// the Code Index Numbers 0x0..0xF; 0x88..0x8B raw bytes of a received byte
// stream (0..3 bytes); 0x91/0x92 an output message waiting for its first or
// second data byte; 0x84..0x87 and 0x94..0x97 SysEx output events (bit 4 set
// while the SysEx is open, bits 0..1 the bytes carried in the event itself);
// 0xFF no event.
struct MidiEvent {
  UCHAR code;
  UCHAR bytes[3];
};
static_assert(sizeof(MidiEvent) == 4);

constexpr UCHAR kMidiNoEvent = 0xFF;
constexpr UCHAR kMidiAwaitData1 = 0x91;
constexpr UCHAR kMidiAwaitData2 = 0x92;
constexpr UCHAR kMidiSysexOpen = 0x94;    // | carried count
constexpr UCHAR kMidiSysexClosed = 0x84;  // | carried count
constexpr UCHAR kMidiSysexOpenBit = 0x10;
constexpr UCHAR kMidiRawBytes = 0x88;     // + number of bytes

// Number of MIDI bytes an event of this code carries.
ULONG MidiEventLength(UCHAR code);
// Length of the message that this byte begins (0 for data bytes, SysEx start
// and undefined status bytes).
ULONG MidiStatusLength(UCHAR byte);
// Code Index Number of a message beginning with this byte; 0xFF when none.
UCHAR MidiStatusToCin(UCHAR byte);

inline bool MidiIsRealTime(UCHAR byte) { return byte >= 0xF8; }
// 0xF9 and 0xFD are undefined real-time bytes: they carry no message.
inline bool MidiIsUndefinedRealTime(UCHAR byte) { return byte == 0xF9 || byte == 0xFD; }

// ---------------------------------------------------------------------------
// USB-MIDI event packets

constexpr ULONG kMidiPacketSize = 4;

enum class MidiPacketLayout : ULONG {
  // byte 0: cable << 4 | CIN, bytes 1..3: the MIDI bytes.
  Standard = 0,
  // bytes 0..2: the MIDI bytes, byte 3: cable << 4 | byte count.
  ByteCount = 1,
};

// The layout a MIDI pipe uses follows its interface: an audio-class MIDI
// streaming interface (class 1, subclass 3) speaks standard packets, a vendor
// interface (class 255) the byte-count form.
MidiPacketLayout MidiLayoutForInterface(UCHAR interfaceClass, UCHAR interfaceSubClass);

// Writes the 4-byte packet of an event for a cable (0..15).
void MidiEncodePacket(MidiPacketLayout layout, const MidiEvent& event, ULONG cable, UCHAR packet[4]);
// Reads one received packet: a standard packet gives its CIN as the code, a
// byte-count packet the raw-bytes code 0x88 + count.
void MidiDecodePacket(MidiPacketLayout layout, const UCHAR packet[4], MidiEvent* event, ULONG* cable);

// ---------------------------------------------------------------------------
// Configuration

constexpr ULONG kMidiNoConfiguration = 0xFFFFFFFF;

// The MIDI configuration record, filled by the device model and copied whole
// (the lists stay the model's).
struct MidiConfiguration {
  ULONG identifier;
  ULONG inputPortCount;
  const WCHAR* const* inputPortNames;
  const LONG* inputPortValues;  // negative: shared with the control filter's clients
  ULONG outputPortCount;
  const WCHAR* const* outputPortNames;
  const LONG* outputPortValues;
  const ULONG* outputPacingRates;  // bytes per second, 0 = not paced
};

inline MidiConfiguration MidiEmptyConfiguration() {
  MidiConfiguration c{};
  c.identifier = kMidiNoConfiguration;
  return c;
}

// Output pacing of one port: the bytes earned per 1 ms tick as a whole part
// and a fraction in units of 1/10000000 byte, and what is still outstanding.
struct MidiPacingRecord {
  LONG bytesPerMs;
  LONG fraction;
  LONG outstanding;
  LONG outstandingFraction;
};
constexpr LONG kMidiPacingUnit = 10000000;
constexpr LONG kMidiPacingWindow = 13;  // a paced port sends while fewer bytes are outstanding

// The pacing record of a rate in bytes per second (the per-tick share is
// rate x 10000 / 10000000 with the remainder as the fraction).
inline MidiPacingRecord MidiPacingForRate(ULONG rate) {
  const ULONGLONG scaled = static_cast<ULONGLONG>(rate) * 10000u;
  MidiPacingRecord r{};
  r.bytesPerMs = static_cast<LONG>(scaled / kMidiPacingUnit);
  r.fraction = static_cast<LONG>(scaled % kMidiPacingUnit);
  return r;
}

// ---------------------------------------------------------------------------
// Result codes of the MIDI side (HRESULT-style).

constexpr LONG kMidiOk = 0;
constexpr LONG kMidiRefused = static_cast<LONG>(0x80004005);
constexpr LONG kMidiBadArgument = static_cast<LONG>(0x80070057);
constexpr LONG kMidiNoMemory = static_cast<LONG>(0x8007000E);
constexpr LONG kMidiStale = static_cast<LONG>(0x8000000A);

// ---------------------------------------------------------------------------
// Seams

// What the MIDI engine needs of the USB transport's MIDI bulk pipes.
class MidiBulkPipes {
 public:
  // Appends one event packet (in the pipe's layout) to the pending bulk OUT
  // transfer; 1 when that filled the transfer and sent it, else 0.
  virtual LONG AppendMidiEvent(const MidiEvent& event, ULONG cable) = 0;
  // How many packets can be appended before `transfers` (at least 1) more
  // transfers have filled and gone, the packet that fills the last of them
  // included.
  virtual ULONG MidiOutPacketRoom(ULONG transfers) = 0;
  // Sends what has been gathered.
  virtual void FlushMidiOut() = 0;
  // Bulk OUT transfers now in flight on the MIDI pipe.
  virtual ULONG MidiOutTransfersInFlight() = 0;
  // The packet layout of the MIDI pipes.
  virtual MidiPacketLayout MidiLayout() = 0;

 protected:
  ~MidiBulkPipes() = default;
};

// What the MIDI engine needs of the device core.
class MidiCoreLink {
 public:
  virtual void MidiRequest(ULONG value) = 0;
  virtual BOOLEAN IsMidiRunning() = 0;                          // state starting or running
  virtual void SetMidiConfiguration(const MidiConfiguration& record) = 0;
  virtual ULONG MidiState() = 0;                                // 3 = running
  virtual void MidiStartStop(BOOLEAN on, BOOLEAN keepState) = 0;
  virtual BOOLEAN IsMidiTimerRunning() = 0;
  virtual void SetMidiPumpIdle(BOOLEAN idle) = 0;               // the pump-idle event
  virtual MidiPacingRecord* MidiPacing(ULONG port) = 0;        // none when not paced
  virtual MidiBulkPipes* MidiPipes() = 0;

 protected:
  ~MidiCoreLink() = default;
};

constexpr ULONG kMidiStateStopping = 0;
constexpr ULONG kMidiStateStopped = 1;
constexpr ULONG kMidiStateStarting = 2;
constexpr ULONG kMidiStateRunning = 3;

// What the MIDI side needs of the device model.
class MidiModelLink {
 public:
  virtual void GetMidiPortCounts(ULONG* inputCount, ULONG* outputCount) = 0;

 protected:
  ~MidiModelLink() = default;
};

// ---------------------------------------------------------------------------
// Pool helpers for the MIDI objects.

constexpr ULONG MidiPoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | (static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24);
}
constexpr ULONG kMidiTagGeneral = MidiPoolTag("PcNw");
constexpr ULONG kMidiTagPortTable = MidiPoolTag("AdPw");
constexpr ULONG kMidiTagChainBuffer = MidiPoolTag("BxSw");

template <class T, class... Args>
T* MidiNew(ULONG tag, Args&&... args) {
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), tag);
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void MidiDelete(T* p, ULONG tag) {
  if (!p) return;
  p->~T();
  ExFreePoolWithTag(p, tag);
}

// The performance counter in 100 ns units.
LONGLONG MidiNow100ns();

using MidiLockGuard = QueuedLock;
