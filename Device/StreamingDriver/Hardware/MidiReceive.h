// The receive side of a MIDI input client: a ring of 256 time-stamped
// messages (SysEx bytes gathered in growable byte chains, so a long SysEx can
// be read while it is still arriving) and a parser for raw MIDI byte streams.
#pragma once

#include "MidiTypes.h"

struct MidiInputClient;

// A chain of fixed-size buffers used as one byte stream.
class MidiByteChain {
 public:
  struct Node {
    Node* next;
    UCHAR* buffer;
  };

  // bufferCount buffers of bufferSize bytes; Ok() tells whether they exist.
  MidiByteChain(ULONG bufferCount, ULONG bufferSize);
  virtual ~MidiByteChain();
  // Appends the bytes; returns the number written (fewer when a buffer
  // could not be allocated: the rest is dropped).
  virtual ULONG Write(const UCHAR* bytes, ULONG length);
  virtual ULONG Read(UCHAR* destination, ULONG maximum);

  bool Ok() const { return readNode_ != nullptr; }
  // Bytes written and not yet read.
  ULONG Held() const { return held_; }

 protected:
  KSPIN_LOCK lock_;

 private:
  Node* AllocateNode();

  Node* readNode_ = nullptr;
  Node* writeNode_ = nullptr;
  Node* tail_ = nullptr;
  ULONG readOffset_ = 0;
  ULONG writeOffset_ = 0;
  ULONG bufferSize_;
  ULONG held_ = 0;
};

// The byte chain of one ring event, with its SysEx-end marks.
class MidiBufferPool : public MidiByteChain {
 public:
  static constexpr ULONG kBufferCount = 4;
  static constexpr ULONG kBufferSize = 256;
  // One ring event holds at most this many unread bytes; a SysEx that grows
  // beyond it is ended with a lone 0xF7 and its further bytes are dropped.
  static constexpr ULONG kMaxHeld = 64 * 1024;

  MidiBufferPool() : MidiByteChain(kBufferCount, kBufferSize) {}
  ULONG Write(const UCHAR* bytes, ULONG length) override;
  ULONG Read(UCHAR* destination, ULONG maximum) override;

  bool endRead = false;
  bool endWritten = false;
  bool capped = false;
};

struct MidiRingEvent {
  LONGLONG time;
  UCHAR length;
  UCHAR bytes[3];
  MidiBufferPool* pool;
};

struct MidiEventRing {
  static constexpr ULONG kSize = 256;
  MidiRingEvent events[kSize];
  ULONG readIndex;
  ULONG writeIndex;
  KSPIN_LOCK lock;
};

struct MidiByteParser {
  UCHAR count;
  UCHAR bytes[3];
  ULONG state;  // 0 idle, 1 collecting a message, 2 inside a SysEx
  UCHAR runningStatus;
  MidiInputClient* client;
};

constexpr ULONG kMidiParserIdle = 0;
constexpr ULONG kMidiParserMessage = 1;
constexpr ULONG kMidiParserSysex = 2;

void RingInitialize(MidiEventRing* ring);
bool RingIsEmpty(MidiEventRing* ring);
bool RingHasData(MidiEventRing* ring);
void RingClear(MidiEventRing* ring);
ULONG RingCount(MidiEventRing* ring);
LONG RingPush(MidiEventRing* ring, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete);
LONG RingRead(MidiEventRing* ring, LONGLONG* time, UCHAR* destination, ULONG maximum, bool* complete);
LONG StoreMessage(MidiRingEvent* event, const UCHAR* bytes, ULONG length, bool complete);

void ParserInitialize(MidiByteParser* parser, MidiInputClient* client);
void ParseRawBytes(MidiByteParser* parser, LONGLONG time, const UCHAR* bytes, ULONG length);

void DeliverPacket(MidiInputClient* client, LONGLONG time, const MidiEvent& event);
void DeliverMessage(MidiInputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete);
// Bytes read, or 0 (time 0, complete false) when nothing is waiting; a short
// message longer than maximum gives 0x80070057 and stays.
LONG ReadInput(MidiInputClient* client, LONGLONG* time, UCHAR* destination, ULONG maximum, bool* complete);
