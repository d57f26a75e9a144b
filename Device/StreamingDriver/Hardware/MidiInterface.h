// The device's registry of MIDI clients: output clients send bytes to one
// output port, input clients receive what one input port delivers. It counts
// the active clients (MIDI runs while any is active), fans received events out
// to the input clients of their port, and keeps per output client the
// reference counts of the buffers that queued SysEx events still send from,
// so each buffer is handed back exactly once, after its last byte has gone.
#pragma once

#include "MidiPortEngine.h"
#include "MidiReceive.h"

class MidiInterface;
struct MidiOutputClient;

class MidiOutputClientCallback {
 public:
  // The engine no longer needs the buffer.
  virtual void OnBufferDone(MidiOutputClient* client, const void* buffer) = 0;
  // The client re-reads the configuration (MidiInterface::GetConfiguration)
  // and stores the identifier it now uses into client->identifier.
  virtual void OnConfigurationChanged(MidiOutputClient* client, ULONG identifier) = 0;

 protected:
  ~MidiOutputClientCallback() = default;
};

class MidiInputClientCallback {
 public:
  // 0 when the client took the message directly.
  virtual LONG OnMessage(MidiInputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length,
                         bool complete) = 0;
  virtual void OnDataAvailable(MidiInputClient* client) = 0;
  virtual void OnConfigurationChanged(MidiInputClient* client, ULONG identifier) = 0;

 protected:
  ~MidiInputClientCallback() = default;
};

constexpr ULONG kMidiClientSignature = 0xABCD1234;

struct MidiBufferRef {
  const void* buffer;
  LONG count;
  MidiBufferRef* next;
};

struct MidiOutputClient {
  ULONG identifier;
  ULONG port;
  UCHAR active;
  ULONG signature;
  KSPIN_LOCK lock;  // guards the active flag
  MidiInterface* owner;
  MidiOutputClientCallback* callback;
  MidiOutputClient* next;
  LONGLONG lastTime;
  const UCHAR* lastBytes;
  ULONG lastLength;
  MidiWriterState writer;
  MidiBufferRef* refs;
  MidiBufferRef* spareRefs;
  KSPIN_LOCK refLock;
  // Sends running now and the spare reference nodes kept for them: every
  // send has a node at hand before anything of it is queued.
  ULONG sendsInProgress;
  ULONG spareCount;
};

struct MidiInputClient {
  ULONG identifier;
  ULONG port;
  UCHAR active;
  ULONG signature;
  KSPIN_LOCK lock;
  MidiInterface* owner;
  MidiInputClientCallback* callback;
  MidiInputClient* next;
  MidiEventRing ring;
  MidiByteParser parser;
  LONG deliveriesInProgress;
  LONG deliveries;
};

class MidiInterface : public MidiPortListener {
 public:
  MidiInterface(MidiPortEngine* engine, MidiModelLink* model);
  virtual ~MidiInterface();

  // Listener operations (the engine calls them).
  void OnConfigurationChanged(const MidiConfiguration& record) override;
  LONG OnInputPacket(ULONG identifier, LONGLONG time, ULONG cable, const MidiEvent& event) override;
  BOOLEAN HasActiveClients() override;
  BOOLEAN HasActiveSharedClients() override;
  BOOLEAN HasOpenSharedClients() override;
  void ReleaseClientData(PVOID owner, const void* buffer) override;
  void AddClientDataRefs(PVOID owner, ULONG count, const void* buffer) override;
  MidiWriterState* GetWriterState(PVOID owner) override;

  // Client operations. An open that cannot allocate its record gives none.
  MidiOutputClient* OpenOutputClient(MidiOutputClientCallback* callback, ULONG port);
  MidiInputClient* OpenInputClient(MidiInputClientCallback* callback, ULONG port);
  LONG SendOutput(MidiOutputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length);
  LONG SetInputClientActive(MidiInputClient* client, bool on);
  LONG DeactivateOutputClient(MidiOutputClient* client);
  bool IsClientActive(MidiOutputClient* client);
  bool IsClientActive(MidiInputClient* client);
  void CloseOutputClient(MidiOutputClient* client);
  void CloseInputClient(MidiInputClient* client);

  // The interface's copy of the applied configuration.
  void GetConfiguration(MidiConfiguration* out);
  void GetModelPortCounts(ULONG* inputs, ULONG* outputs) const {
    *inputs = modelInputPorts_;
    *outputs = modelOutputPorts_;
  }

 private:
  MidiOutputClient* FindOutputLocked(PVOID owner);
  bool IsSharedOutput(ULONG port) const;
  bool IsSharedInput(ULONG port) const;
  // Changes the active counters; true when the active total crossed 0<->1.
  bool CountActivation(ULONG* counter, ULONG* sharedCounter, bool shared, bool on);
  void FreeRefNodes(MidiBufferRef* list);
  using SharedTest = bool (MidiInterface::*)(ULONG) const;
  template <class Record>
  void LinkClientRecord(Record** head, Record* record, ULONG* openShared, SharedTest shared);

  MidiPortEngine* engine_;
  MidiConfiguration config_;
  MidiInputClient* inputs_ = nullptr;
  MidiOutputClient* outputs_ = nullptr;
  ULONG activeOutputs_ = 0;
  ULONG activeInputs_ = 0;
  ULONG openSharedOutputs_ = 0;
  ULONG openSharedInputs_ = 0;
  ULONG activeSharedOutputs_ = 0;
  ULONG activeSharedInputs_ = 0;
  ULONG modelInputPorts_ = 0;
  ULONG modelOutputPorts_ = 0;
  KSPIN_LOCK chainLock_;
  KSPIN_LOCK counterLock_;
  KSPIN_LOCK configLock_;
};
