// The audio interface: the one listener of a device's stream engine. It
// keeps a snapshot of the engine's configuration, holds the device's client
// records (direct-client records of writers that hand over one buffer at a
// time, and client streams that read captured input and may write one render
// buffer per client period), starts and stops streaming with the number of
// active clients, and fans every engine period out to them.
//
// Lock order: list lock, then activity lock, then a record lock; inside a
// record lock the engine's own locks. The snapshot lock is innermost (nothing
// is taken under it). Owners are called with the list lock held and no
// activity or record lock, so an owner may activate, deactivate, configure
// and hand buffers to its own record from a callback, but may not add or
// remove records there.
#pragma once

#include <atomic>

#include "ClientStream.h"
#include "DirectClientRecord.h"
#include "StreamEngine.h"
#include "QueuedLock.h"

// The object the audio interface tells about streaming (the KS device).
class AudioInterfaceOwner {
 public:
  virtual void OnStreamingState(bool active) = 0;
  virtual void OnStreamRateChanged(ULONG generation, ULONG rate) = 0;

 protected:
  ~AudioInterfaceOwner() = default;
};

class AudioInterface final : public StreamEngineListener {
 public:
  AudioInterface();
  ~AudioInterface();
  AudioInterface(const AudioInterface&) = delete;
  AudioInterface& operator=(const AudioInterface&) = delete;

  // Becomes the engine's listener and takes its configuration.
  void Construct(StreamEngine* engine, AudioInterfaceOwner* owner);
  // Stops listening (the records stay until removed).
  void Detach();

  // Records. Null when the allocation fails (nothing is linked then).
  DirectClientRecord* AddDirectClient(ClientOwner* owner);
  // A stream with the render flag (the control filter's direct client).
  ClientStream* AddClientStream(ClientOwner* owner);
  // Links a stream its owner created (ClientStream::Create: a capture-only
  // stream of a KS capture pin).
  LONG InsertClientStream(ClientStream* stream);
  LONG RemoveDirectClient(DirectClientRecord* record);
  LONG RemoveClientStream(ClientStream* stream);

  // Frames a client buffer must at least hold: the per-rate value of the
  // selected rate (64 frames by default).
  ULONG GetBufferMinimum();
  // With active clients only reports the engine's generation and rate;
  // otherwise selects the rate index on the engine.
  ULONG RateOrSelect(ULONG* generation, ULONG rateIndex);
  void CopySnapshot(StreamSnapshot* out);

  // Direct clients. The owner stores its source buffers and frames with
  // SetDirectSource, then submits them. Results: the write's (0, -1 early,
  // -2 late), 0x8000000A when the write is left pending, 0x80004005 while a
  // write is pending.
  LONG SetDirectSource(DirectClientRecord* record, BYTE* const* buffers, ULONG frames);
  LONG SubmitDirect(DirectClientRecord* record);
  LONG DeactivateDirectClient(DirectClientRecord* record);

  // Client streams.
  LONG SetStreamActive(ClientStream* stream, bool active);
  LONG ConfigureStream(ClientStream* stream, const StreamConfiguration& configuration, ULONG frames,
                       ULONG bytesPerSample, ULONG channelCount, ULONG firstChannel);
  LONG SetCaptureBuffer(ClientStream* stream, BYTE* const* buffers, ULONG frames);
  // The render half of a client period: output (one buffer per client render
  // channel, or one interleaved buffer; none of them null) is written at the
  // stream's next render slot; null marks the period's output absent (the
  // slot is skipped). Input, when given, becomes the next capture buffer as with
  // SetCaptureBuffer. Both under the stream's record lock.
  LONG SetClientBuffers(ClientStream* stream, BYTE* const* output, BYTE* const* input, ULONG frames);
  ULONG StreamAvailable(ClientStream* stream);

  LONG ActiveCount() const { return active_.load(); }
  // Where a direct client placed in the latest period writes in the
  // engine's render ring, the frames the engine has received (the capture
  // position moves on by them) and the ring's capacity; false while nothing
  // streams.
  bool PlacementPosition(ULONG* position, ULONG* received, ULONG* capacity);

  // The engine's listener.
  void OnConfigurationChanged(const StreamConfiguration& configuration) override;
  ULONG OnPeriod(ULONG generation, BYTE* const* captureBuffers, ULONG frames, ULONG capturePosition,
                 ULONG statusBits) override;
  void OnRateChanged(ULONG generation, ULONG rate) override;
  bool IsActive() override { return active_.load() > 0; }

 private:
  using Lock = QueuedLock;

  bool Linked(const DirectClientRecord* record);
  bool Linked(const ClientStream* stream);
  void ActivateDirect(DirectClientRecord* record);
  // Changes the active count under the activity lock and tells the engine;
  // answers whether streaming as a whole started (+1) or stopped (-1).
  int CountActivation(bool active);
  void TellOwner(int change);
  LONG WriteStepLocked(DirectClientRecord* record);
  void RenderSlotLocked(ClientStream* stream, ULONG generation, ULONG capacity, bool* failed);
  LONG Deliver(ClientStream* stream, ULONG generation, BYTE* const* capture, ULONG frames);
  void UpdateRate();

  StreamSnapshot snapshot_;
  StreamEngine* engine_ = nullptr;
  AudioInterfaceOwner* owner_ = nullptr;
  ClientStream* streams_ = nullptr;
  DirectClientRecord* directs_ = nullptr;
  std::atomic<LONG> active_{0};
  KSPIN_LOCK listLock_ = 0;
  KSPIN_LOCK activityLock_ = 0;
  KSPIN_LOCK snapshotLock_ = 0;
  // Read without a lock by the period and the writers.
  std::atomic<ULONG> generation_{kNoGeneration};
  std::atomic<ULONG> rate_{0};
  ULONG rateIndex_ = 0;  // under the snapshot lock
};
