// The streaming side of one open of the control filter: a user-mode host
// hands over a pair of half-buffers per channel and one event per half. The
// driver runs a client stream with the render flag over them; at every half
// boundary it flips the half index and sets the event of the half it now
// works on, while the host fills (and reads) the other half and reports it
// finished with BufferDone. The half index and the ready flags are the whole
// handshake: no lock spans a boundary.
//
// The host buffers reach this object already locked and mapped (the control
// filter owns the memory descriptors); this object keeps the mapped
// addresses and the referenced events.
#pragma once

#include <ks.h>

#include "AudioInterface.h"
#include "DriverControlProtocol.h"

constexpr ULONG kDirectChannels = 20;  // host buffers per direction and half

// Registration flags.
constexpr ULONG kDirectInputMapped = 1;
constexpr ULONG kDirectOutputMapped = 2;
constexpr ULONG kDirectEventsRegistered = 4;

// The MIDI ports an open may use: those of the MIDI interface's port table
// marked as shared (a negative value), in table order, at most 32 per
// direction (the open's port slots).
constexpr ULONG kDirectMidiPorts = 32;
ULONG DirectClientPortCount(const LONG* portValues, ULONG portCount);
// The table index of client port `port`; -1 when there is no such port.
LONG DirectClientPortIndex(const LONG* portValues, ULONG portCount, ULONG port);

// What a direct client asks of its device.
class DirectClientDevice {
 public:
  virtual bool IsPnpStarted() = 0;
  virtual bool IsModelStarted() = 0;
  // The model's clock status (0 and 2 are reported to the host).
  virtual ULONG PollClockStatus() = 0;
  // Raises the control filter's change event (DriverControl event 0) on
  // every open.
  virtual void RaiseControlEvent() = 0;
  // The driver-wide buffer size in frames.
  virtual ULONG DriverBufferSize() = 0;
  // The model's buffer limits at its current rate, read consistently:
  // minimum and maximum in frames, granularity (below 1: sizes double).
  virtual void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) = 0;
  // The client record the open streams through from now on (null: none).
  virtual void OnClientRecord(ClientRecord* record) { (void)record; }

 protected:
  ~DirectClientDevice() = default;
};

class DirectClientStream final : public ClientOwner {
 public:
  DirectClientStream(AudioInterface* audio, DirectClientDevice* device);
  ~DirectClientStream();
  DirectClientStream(const DirectClientStream&) = delete;
  DirectClientStream& operator=(const DirectClientStream&) = delete;

  // Host buffers: pointers[channel][half] (null: no buffer), each `length`
  // bytes of 32-bit samples. Input fails while input buffers are mapped;
  // output keeps the first set and succeeds.
  NTSTATUS MapInputBuffers(BYTE* const (*pointers)[2], ULONG length);
  NTSTATUS MapOutputBuffers(BYTE* const (*pointers)[2], ULONG length);
  void ReleaseInputBuffers();
  void ReleaseOutputBuffers();
  // User-mode event handles, referenced for EVENT_MODIFY_STATE.
  NTSTATUS RegisterEvents(HANDLE half0, HANDLE half1);
  void ReleaseEvents();

  NTSTATUS Start();
  NTSTATUS Stop();
  NTSTATUS BufferDone(ULONG half);
  // Reads and clears the pending status bits.
  ULONG Status();
  // The sample position of a running stream; 0 (and reset to 0) when the
  // stream is absent or stopped.
  ULONGLONG Position();
  // WAIT: pends the request until a release; RELEASE_WAIT completes the
  // oldest pended one with success and no data.
  NTSTATUS PendWait(PIRP irp);
  NTSTATUS ReleaseWait();
  // Completes every pended WAIT with success and no data.
  void CompleteWaits();
  bool HasPendedWaits();
  // The open's tear-down: pended waits complete, the stream stops, the
  // change event is raised, then the buffers and events are released and
  // the state is cleared. Runs once; the destructor runs it when nobody did.
  void Close();
  // Ors status bits in; 0x100 marks a restart as pending.
  void PostStatus(ULONG bits);
  // The configuration generation changed (forced when the stored one is
  // passed plus one).
  LONG OnConfigurationChange(ULONG generation);
  // One client period of the stream.
  void OnPeriod();

  // The open's own buffer size in frames (0: none); recomputes the division.
  void SetBufferSize(ULONG frames);
  // The largest frames per period a client stream over these buffers may
  // run with: the configuration's maximum, lowered to the frames per half.
  ULONG MaximumFramesPerPeriod() const;
  // The valid buffer size nearest to `frames` (a running stream keeps the
  // open's own size); never above the frames per half once buffers are
  // registered.
  ULONG ValidateBufferSize(ULONG frames);

  ULONG Flags() const { return flags_; }
  ULONG FramesPerHalf() const { return framesPerHalf_; }
  ULONG HalfIndex() const { return half_; }
  ULONG SubBlockCount() const { return subBlocks_; }
  ULONG FramesPerPeriod() const { return framesPerPeriod_; }
  bool Started() const { return started_; }
  ClientStream* Stream() const { return stream_; }
  PRKEVENT Event(ULONG half) const { return half < 2 ? eventObjects_[half] : nullptr; }

  // The audio interface's calls.
  void OnClientPeriod(ClientRecord* record) override;
  LONG OnClientConfigurationChanged(ClientRecord* record, ULONG generation) override;
  void OnClientStatus(ClientRecord* record, ULONG code) override;

 private:
  // One period's bookkeeping without the event: the half and sub-block move
  // on and the client stream gets its buffers. False when nothing streams.
  bool Advance(bool* halfFinished = nullptr);
  struct Direction {
    BYTE* mapped[2 * kDirectChannels] = {};  // index: half x 20 + channel
    ULONG mask = 0;
    BYTE* scratch = nullptr;  // stands in for the channels without a buffer
    ULONG scratchBytes = 0;
  };

  NTSTATUS Map(Direction& d, BYTE* const (*pointers)[2], ULONG length, ULONG flag);
  void Release(Direction& d, ULONG flag);
  void SetFlag(ULONG flag);
  void ClearFlag(ULONG flag);
  void Divide();
  // Addresses of the current sub-block (or half) for every channel the
  // stream carries; channels without a buffer get the scratch.
  void Addresses(const Direction& d, ULONG channels, BYTE** out) const;
  void HandOutput();
  bool CompleteOldestWait();
  // Configures the stream for the current division (refused when the
  // period would exceed the maximum).
  LONG Reconfigure();
  NTSTATUS StartLocked();
  NTSTATUS StopStream();

  AudioInterface* audio_;
  DirectClientDevice* device_;
  volatile ULONG half_ = 0;
  ULONG flags_ = 0;
  ClientStream* stream_ = nullptr;
  bool started_ = false;
  Direction input_;
  Direction output_;
  ULONG framesPerHalf_ = 0;
  HANDLE eventHandles_[2] = {};
  PRKEVENT eventObjects_[2] = {};
  volatile ULONG status_ = 0;
  volatile ULONG ready_[2] = {};
  // Per half: the driver came to it without the host's output, and the
  // host has not reported it since.
  volatile ULONG missed_[2] = {};
  // Per half: its last report was dropped as late.
  volatile ULONG dropped_[2] = {};
  volatile ULONG restartPending_ = 0;
  ULONGLONG position_ = 0;
  StreamSnapshot snapshot_;
  ULONG generation_ = kNoGeneration;
  ULONG enginePeriod_ = 0;
  ULONG framesPerPeriod_ = 0;  // 0: the stream is not configured
  ULONG bufferSize_ = 0;
  ULONG subBlocks_ = 1;
  ULONG subBlock_ = 0;
  bool outputPresent_ = false;
  LIST_ENTRY waits_;
  KSPIN_LOCK waitLock_ = 0;
  bool closed_ = false;
};
