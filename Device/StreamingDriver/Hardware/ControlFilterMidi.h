// The MIDI client of one open of the control filter: the shared MIDI ports
// it opened through the MIDI interface, per output port 16 send slots of
// locked user buffers, and the open's MIDI notification event.
//
// A send buffer stays locked until the MIDI interface no longer needs it;
// then its first byte is inverted (the client's sign that the buffer is free
// again) and the notification event is set.
#pragma once

#include <ks.h>

#include "ControlFilter.h"
#include "MidiInterface.h"

constexpr ULONG kMidiSendSlots = 16;

class ControlMidiClient final : public ControlFilterPart,
                                public MidiOutputClientCallback,
                                public MidiInputClientCallback {
 public:
  explicit ControlMidiClient(MidiInterface* midi);
  // Closes every port and releases the event.
  ~ControlMidiClient() override;
  ControlMidiClient(const ControlMidiClient&) = delete;
  ControlMidiClient& operator=(const ControlMidiClient&) = delete;

  // One request of the MIDI-client set; `ready`: the device model exists and
  // is started (all requests but the releases and closes need it).
  NTSTATUS Property(PIRP irp, ULONG id, bool set, PVOID data, ULONG dataLength, bool ready);
  // The receive request: `request` the whole property of `requestLength`
  // bytes (MidiReceiveRequest), `data` the reply. With nothing unread on the
  // port the request is kept (STATUS_PENDING) until data arrives, the port
  // closes or the request is cancelled; its reply then goes to the request's
  // system buffer.
  NTSTATUS Receive(PIRP irp, const void* request, ULONG requestLength, PVOID data, ULONG dataLength, bool ready);

  ULONG OutputPortCount();
  ULONG InputPortCount();
  void CloseOutput(ULONG port);
  void CloseInput(ULONG port);
  // Buffers of a port still locked (not yet handed back).
  ULONG LockedSends(ULONG port) const;

  // The MIDI interface's calls.
  void OnBufferDone(MidiOutputClient* client, const void* buffer) override;
  void OnConfigurationChanged(MidiOutputClient* client, ULONG identifier) override;
  LONG OnMessage(MidiInputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) override;
  void OnDataAvailable(MidiInputClient* client) override;
  void OnConfigurationChanged(MidiInputClient* client, ULONG identifier) override;

 private:
  struct SendSlot {
    PMDL mdl;  // taken by whoever completes the slot
    BYTE* address;
    ULONG length;
  };
  struct OutputPort {
    MidiOutputClient* client;
    SendSlot slots[kMidiSendSlots];
  };

  NTSTATUS Send(PIRP irp, const void* data, ULONG dataLength);
  NTSTATUS OpenOutput(ULONG port);
  NTSTATUS OpenInput(ULONG port);
  NTSTATUS RegisterEvent(PIRP irp, const void* data, ULONG dataLength);
  void ReleaseEvent();
  // Inverts the first byte and unlocks; `notify` also sets the event.
  void Complete(SendSlot& slot, bool notify);

  // A kept receive of port `port`, when there is one, completed with what
  // the port's ring holds now (`read`) or with no data.
  void CompleteReceive(ULONG port, bool read);
  bool HasPendedReceive(ULONG port);

  MidiInterface* midi_;
  OutputPort outputs_[kDirectMidiPorts] = {};
  MidiInputClient* inputs_[kDirectMidiPorts] = {};
  // Per input port: the queue of its kept receive (one at most).
  LIST_ENTRY receives_[kDirectMidiPorts];
  KSPIN_LOCK receiveLocks_[kDirectMidiPorts];
  HANDLE eventHandle_ = nullptr;
  PRKEVENT event_ = nullptr;
};

// The MIDI-client property set, in id order, for the control filter's
// automation table. The handlers make an open's MIDI client on its first
// request.
extern const KSPROPERTY_ITEM kMidiClientProperties[14];
