// The streaming pins of the audio filters. A render pin (data flow in) is a
// direct-client owner of the audio interface and submits each KS frame's
// audio with SubmitDirect; a capture pin (data flow out) owns a client stream
// and hands the KS frames to it as capture buffers. Each KS frame is held by
// a clone of the leading edge until it is finished; deleting the clone
// completes it.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <atomic>

#include "AudioFilter.h"
#include "Timers.h"

// Performance-counter values in 100-ns units and in nanoseconds, without
// overflow. frequency must not be 0.
ULONGLONG CounterTo100ns(ULONGLONG counter, ULONGLONG frequency);
ULONGLONG CounterToNs(ULONGLONG counter, ULONGLONG frequency);

class AudioPin;

// The record owner embedded in a pin.
class AudioPinOwner final : public ClientOwner {
 public:
  explicit AudioPinOwner(AudioPin* pin) : pin_(pin) {}
  void OnClientPeriod(ClientRecord* record) override;
  LONG OnClientConfigurationChanged(ClientRecord* record, ULONG generation) override;
  void OnClientStatus(ClientRecord* record, ULONG code) override;

 private:
  AudioPin* pin_;
};

class AudioPin : public FilterPin {
 public:
  AudioPin(PKSPIN pin, bool capture);
  virtual ~AudioPin();
  AudioPin(const AudioPin&) = delete;
  AudioPin& operator=(const AudioPin&) = delete;

  bool IsActive() override { return IsRecordActive(); }
  bool IsRecordActive();
  bool IsCapture() const { return capture_; }
  bool HasRecord() const { return capture_ ? stream != nullptr : direct != nullptr; }
  void SetFirstChannel(ULONG first);

  static AudioPin* FromPin(PKSPIN pin) { return pin ? static_cast<AudioPin*>(pin->Context) : nullptr; }

  // Dispatch.
  static NTSTATUS Create(PKSPIN pin, PIRP irp, bool capture);
  NTSTATUS Close();
  NTSTATUS Process();
  void Reset();
  NTSTATUS SetDeviceState(KSSTATE to, KSSTATE from);

  // Record callbacks.
  void OnPeriod();
  LONG Configure();
  void OnStatus(ULONG code);

  // The play offset the position property answers (bytes): for a render
  // pin the frame at the output jack now, for a capture pin the frame at the
  // input jack now, each in the pin's own stream; never behind what it last
  // answered, never beyond what the pin took (render) or was given room for
  // (capture).
  ULONGLONG PlayPosition();
  // Forgets the answered position (the offsets were set or reset).
  void ForgetPlayPosition() { answeredPlay = 0; }

  const WAVEFORMATEX& Format() const { return format_.Format; }
  ULONG BytesPerSample() const { return WaveBytesPerSample(format_.Format); }

  PKSPIN ksPin;
  WaveFilter* filter = nullptr;
  DeviceObject* device = nullptr;
  ULONGLONG playOffset = 0;   // bytes taken by the engine (render) or completed (capture)
  ULONGLONG writeOffset = 0;
  ULONGLONG answeredPlay = 0;  // the play offset the position property last answered
  ULONGLONG lastUpdate = 0;
  PIKSREFERENCECLOCK clock = nullptr;
  StreamSnapshot snapshot;
  ULONG firstChannel = 0;
  ULONG channelCount = 2;
  ULONG statusBits = 0;
  BYTE* bufferPointer = nullptr;
  std::atomic<ULONG> state{KSSTATE_STOP};
  KSPIN_LOCK pinLock = 0;
  AudioPinOwner owner{this};
  ClientStream* stream = nullptr;         // capture
  DirectClientRecord* direct = nullptr;   // render
  PeriodicTimer* timer = nullptr;         // capture
  KSPIN_LOCK renderLock = 0;              // render
  BYTE* bounce = nullptr;                 // capture
  ULONG bounceBytes = 0;
  ULONG pending = 0;
  ULONG filled = 0;
  ULONG bounceFill = 0;
  bool fillingBounce = false;             // the stream fills the bounce buffer, not a frame
  std::atomic<LONG> inFlight{0};          // render
  std::atomic<LONG> bytesLeft{0};
  // Render, under the render lock: how far the record stood ahead of the
  // engine's capture position after the last frame taken, and the engine's
  // received frames then.
  bool takenKnown = false;
  LONGLONG takenLead = 0;
  ULONG takenAt = 0;
  ULONGLONG activationBase = 0;           // capture: bytes completed when the stream was last activated
  BYTE restartRequested = 0;              // capture
  BYTE pinIdOne = 0;                      // render

 private:
  NTSTATUS ProcessCapture();
  NTSTATUS ProcessRender();
  ULONGLONG RenderPlayPosition();
  ULONGLONG CapturePlayPosition();
  LONG RecordPosition();
  bool RecordHoldsWrite();
  void NoteTaken();
  void OnCapturePeriod();
  void OnRenderPeriod();
  // The write in flight left the record (written, or dropped with the
  // record's placement): its bytes leave the current frame, which completes
  // once none are left. False when no write was in flight.
  bool TakeHeldWrite();
  NTSTATUS Flush();
  void Deactivate();
  void RemoveRecord();
  void Unlink();
  bool DeviceUsable() const;
  LONG ConfigureCapture();
  LONG ConfigureRender();
  NTSTATUS CheckRate();
  void Stamp();
  void ReleaseClock();
  void HandCapture(BYTE* data, ULONG frames);
  void HandBounce();
  void HandNext(PKSSTREAM_POINTER clone);
  ULONG CloneBytes(PKSSTREAM_POINTER clone) const;
  PKSSTREAM_POINTER NextCaptureClone();
  void FinishCaptureClone(PKSSTREAM_POINTER clone);

  bool capture_;
  WAVEFORMATEXTENSIBLE format_{};
  FilterPinEntry entry_{};
  bool linked_ = false;
};

// Dispatch tables, intersection handlers and the pins' automation.
extern const KSPIN_DISPATCH kRenderPinDispatch;
extern const KSPIN_DISPATCH kCapturePinDispatch;
extern const KSAUTOMATION_TABLE kAudioPinAutomation;
NTSTATUS RenderPinIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                            ULONG bufferSize, PVOID data, PULONG dataSize);
NTSTATUS CapturePinIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                             PKSDATARANGE ourRange, ULONG bufferSize, PVOID data, PULONG dataSize);
NTSTATUS AudioPinPositionGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS AudioPinPositionSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
