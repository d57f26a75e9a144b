// The records through which clients of the audio interface take part in the
// stream: the fields every client record starts with, the owner interface a
// record reports to, and the direct-client record of a writer that hands over
// one buffer at a time (a KS render pin).
#pragma once

#include "Formats.h"
#include "StreamConfiguration.h"
#include "ntddk.h"

constexpr ULONG kClientSignature = 0xABCD1234;

// Codes a record's owner receives through OnClientStatus (besides the
// period's own status bits).
constexpr ULONG kClientStatusLate = 1;      // a render write was late, failed or skipped
constexpr ULONG kClientStatusOverflow = 2;  // captured frames did not fit the stream's ring

// The fields a direct-client record and a client stream share, in order.
// Every field after the signature is guarded by the record lock.
struct ClientRecord {
  ULONG generation = kNoGeneration;   // configuration the record was set up for
  BYTE active = 0;                    // changed under the activity lock and the record lock
  BYTE* const* buffers = nullptr;     // one pointer per buffer of the record's layout
  ULONG frames = 0;                   // frames per write (direct) or of the current buffer (stream)
  ULONG format = 0;                   // sample format code of the buffers
  ULONG channelCount = 0;             // channels of an interleaved buffer
  BYTE interleaved = 0;
  ULONG firstChannel = 0;
  LONG position = -1;                 // render ring position, -1 = not placed
  ULONG signature = kClientSignature;
  KSPIN_LOCK lock = 0;
};

// The owner of a client record. Called from the stream's period (at
// DISPATCH_LEVEL, with the audio interface's list lock held) and from the
// client calls that write: an owner touches only its own locks and the
// record's operations that take no list lock. Slot order as declared.
class ClientOwner {
 public:
  virtual void OnClientPeriod(ClientRecord* record) = 0;
  virtual LONG OnClientConfigurationChanged(ClientRecord* record, ULONG generation) = 0;
  virtual void OnClientStatus(ClientRecord* record, ULONG code) = 0;

 protected:
  ~ClientOwner() = default;
};

struct DirectClientRecord : ClientRecord {
  ClientOwner* owner = nullptr;
  LONG credit = 0;  // frames written ahead of the periods, less the minimum lead
  DirectClientRecord* next = nullptr;
  BYTE writePending = 0;
  BYTE restartSeen = 0;

  // Allocated (tag "PcNw") and initialised: no generation, not placed.
  static DirectClientRecord* Create(ClientOwner* owner);
  static void Destroy(DirectClientRecord* record);
  bool IsValid() const { return signature == kClientSignature; }
};
