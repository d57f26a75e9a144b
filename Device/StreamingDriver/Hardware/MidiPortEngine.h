// The MIDI port engine: per output port a time-ordered event queue fed by the
// byte streams of the MIDI output clients, the 1 ms output pump that turns due
// events into USB-MIDI packets for the bulk OUT pipe (paced per port), and the
// walk over received bulk IN packets that hands each event to the listener.
#pragma once

#include "MidiTypes.h"

class MidiPortEngine;
struct MidiOutEvent;

// A client's bytes that a SysEx event still sends from: the bytes stay in the
// client's buffer until they have gone out.
struct SysexSegment {
  const UCHAR* data;  // none once released
  ULONG start;
  ULONG read;
  ULONG end;
  SysexSegment* next;
};

struct EventQueue {
  MidiOutEvent* first;
  MidiOutEvent* last;
  KSPIN_LOCK lock;
};

struct MidiOutEvent {
  LONGLONG time;  // 100 ns units of the performance counter
  UCHAR code;
  UCHAR bytes[3];
  SysexSegment* chain;
  MidiPortEngine* releaseTarget;
  PVOID owner;  // the output client whose bytes these are
  MidiOutEvent* prev;
  MidiOutEvent* next;
  EventQueue* queue;  // the queue it is linked in, none when unlinked
};

// What an output client keeps between sends: its running status and the
// unfinished event of its previous send.
struct MidiWriterState {
  UCHAR runningStatus;
  MidiOutEvent* pending;
};

// The engine's listener (the MIDI interface).
class MidiPortListener {
 public:
  virtual void OnConfigurationChanged(const MidiConfiguration& record) = 0;
  virtual LONG OnInputPacket(ULONG identifier, LONGLONG time, ULONG cable, const MidiEvent& event) = 0;
  virtual BOOLEAN HasActiveClients() = 0;
  virtual BOOLEAN HasActiveSharedClients() = 0;
  virtual BOOLEAN HasOpenSharedClients() = 0;
  virtual void ReleaseClientData(PVOID owner, const void* buffer) = 0;
  virtual void AddClientDataRefs(PVOID owner, ULONG count, const void* buffer) = 0;
  virtual MidiWriterState* GetWriterState(PVOID owner) = 0;

 protected:
  ~MidiPortListener() = default;
};

// Spare events and segments, recycled so the steady path does not allocate.
class MidiNodePool {
 public:
  MidiNodePool();
  ~MidiNodePool();

  SysexSegment* TakeSegment();
  void ReturnSegments(SysexSegment* chain);
  MidiOutEvent* TakeEvent();
  // Releases the client data of the event's segments, recycles them and the event.
  void ReturnEvent(MidiOutEvent* event);
  // The same for several events, the spare list taken once.
  void ReturnEvents(MidiOutEvent* const* events, ULONG count);

 private:
  SysexSegment* spareSegments_ = nullptr;
  MidiOutEvent* spareEvents_ = nullptr;
  KSPIN_LOCK segmentLock_;
  KSPIN_LOCK eventLock_;
};

struct MidiOutPort {
  EventQueue mainQueue;
  EventQueue realTimeQueue;
  MidiPortEngine* engine;
  MidiOutEvent* current;  // the SysEx event being sent
  LONGLONG nextDue;
  KSPIN_LOCK lock;
  MidiNodePool* nodePool;
};

class MidiPortEngine {
 public:
  MidiPortEngine(MidiCoreLink* core, MidiModelLink* model);
  // Creates the ports and the node pool; STATUS_INSUFFICIENT_RESOURCES when
  // they cannot be allocated (the engine then serves nothing).
  NTSTATUS Initialize();

  virtual void KickTransport();
  virtual void ReleaseClientData(PVOID owner, const void* data);
  virtual MidiWriterState* GetWriterState(PVOID owner);
  virtual void AddClientDataRefs(PVOID owner, ULONG count, const void* data);
  virtual ~MidiPortEngine();
  virtual LONG GetConfiguration(MidiConfiguration* out);
  virtual LONG Send(ULONG identifier, ULONG port, LONGLONG time, const UCHAR* bytes, ULONG length, PVOID owner);
  virtual LONG ApplyConfiguration(const MidiConfiguration& record);

  void SetListener(MidiPortListener* listener) { listener_ = listener; }
  MidiPortListener* Listener() const { return listener_; }

  LONG NextOutputPacket(ULONG port, LONGLONG now, MidiEvent* event, LONGLONG* delay);
  // Up to max packets of the port in a row under one hold of its locks, as
  // many NextOutputPacket calls would give them: taking stops after a call
  // with no packet or a delay (then *ended), and, with pacing, once the
  // packets' bytes fill the pacing window (each packet adds its length to
  // pacing->outstanding). *delay is that of the last call.
  static constexpr ULONG kPumpBatch = 16;
  LONG NextOutputPackets(ULONG port, LONGLONG now, MidiEvent* events, ULONG max, MidiPacingRecord* pacing,
                         ULONG* count, LONGLONG* delay, bool* ended);
  void FlushSysexEvents();
  // Removes from every port's main queue the owner's SysEx events and
  // unfinished short messages (its complete short messages stay queued).
  void RemoveClientEvents(PVOID owner);

  // The core's 1 ms timer DPC.
  void MidiOutputPump();
  // The bulk IN completion.
  void MidiInputPacketCallback(const UCHAR* bytes, ULONG length);
  // The same as a transport's input callback, with the engine as context.
  static void MidiInputThunk(PVOID engine, const UCHAR* bytes, ULONG length) {
    static_cast<MidiPortEngine*>(engine)->MidiInputPacketCallback(bytes, length);
  }

  ULONG PortCount() const { return portCount_; }
  MidiOutPort* Port(ULONG index) const { return index < portCount_ ? ports_[index] : nullptr; }
  MidiNodePool* NodePool() const { return nodePool_; }

  // Queue operations (each under the queue's lock).
  static MidiOutEvent* QueueFirst(EventQueue* queue);
  static MidiOutEvent* QueueNext(EventQueue* queue, MidiOutEvent* event);
  static LONG InsertByTime(EventQueue* queue, MidiOutEvent* event);
  LONG UnlinkEvent(EventQueue* queue, MidiOutEvent* event, bool destroy);
  void DestroyQueue(EventQueue* queue);

 private:
  LONG QueueOutgoingBytes(MidiOutPort* port, LONGLONG time, const UCHAR* bytes, ULONG length, PVOID owner);
  void DestroyEvent(MidiOutEvent* event);
  void ReleaseSegmentData(MidiOutEvent* event, SysexSegment* segment);
  LONG BuildOutputPacket(MidiOutEvent* event, MidiEvent* packet);
  LONGLONG MainQueueDelay(MidiOutPort* port, LONGLONG now);
  void NextPacketLocked(MidiOutPort* port, LONGLONG now, MidiEvent* event, LONGLONG* delay, MidiOutEvent** spent);

  KSPIN_LOCK configLock_;
  MidiPortListener* listener_ = nullptr;
  MidiConfiguration config_;
  MidiOutPort** ports_ = nullptr;
  ULONG portCount_ = 0;
  MidiCoreLink* core_;
  MidiModelLink* model_;
  MidiNodePool* nodePool_ = nullptr;
  ULONG lastServed_ = 0;
};

// Parsing helpers of the output side, exposed for the engine's own use.
// Result: 0 complete, 1 more bytes needed, -1 error, kMidiParseNoMemory when a
// segment could not be allocated (the remaining bytes are dropped).
constexpr LONG kMidiParseNoMemory = -2;
LONG ParseOutgoing(MidiOutEvent* event, const UCHAR* bytes, ULONG length, ULONG* position, UCHAR* runningStatus,
                   SysexSegment** spare);
bool MidiOutEventReady(const MidiOutEvent* event);
// Sendable bytes waiting in a chain, counted up to limit.
ULONG SysexSendable(const SysexSegment* chain, ULONG limit);
ULONG ReadSysexBytes(SysexSegment* chain, UCHAR* destination, ULONG n);
