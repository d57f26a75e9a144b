// The USB device core: the object inside the device model that owns the
// running hardware — the USB transport with its isochronous stream, the
// stream engine, the MIDI port engine and the 1 ms MIDI timer — and the locks
// that serialise every start, stop and reconfiguration. Whatever must wait
// runs at PASSIVE_LEVEL under the core mutex; a request made at
// DISPATCH_LEVEL becomes a work item (pool tag "Queu") that holds the
// device's remove lock until it has run.
#pragma once

#include <atomic>
#include "DeviceEventSink.h"
#include "DriverControlProtocol.h"
#include "IsoStreamEngine.h"
#include "MidiPortEngine.h"
#include "StreamEngine.h"
#include "Timers.h"
#include "UsbTransport.h"

class DeviceBase;

// What the core drives of the isochronous stream (it installs its callbacks,
// each with the core as context, before every start).
class CoreIsoStream {
 public:
  virtual void InstallCallbacks(const IsoCallbacks& callbacks) = 0;
  virtual void SetPeriodUnit(ULONG unit) = 0;
  virtual NTSTATUS StartIsoStream() = 0;
  virtual void StopIsoStream() = 0;
  // Sets the rate on the device's clock source and its clock selector.
  virtual NTSTATUS SetDeviceRate(ULONG rate) = 0;
  // The rate the stream now runs at (Hz; 0 before any was set).
  virtual ULONG SampleRate() = 0;

 protected:
  ~CoreIsoStream() = default;
};

// Restart kinds and answers.
constexpr ULONG kRestartStop = 0;
constexpr ULONG kRestartAfterRateChange = 1;
constexpr ULONG kRestartAfterError = 2;
constexpr LONG kRestartRefused = -1;   // not started, or a rate restart is pending
constexpr LONG kRestartNothing = 1;    // nothing to do
constexpr LONG kRestartPending = 2;    // an item of that kind is already queued
constexpr LONG kRestartTooEarly = 3;   // a stop within 100 ms of the start
constexpr LONG kRestartQueued = 4;     // a work item will do it
constexpr NTSTATUS kStartScheduled = 0x60000001;  // the stream starts from a work item
constexpr ULONG kIsoMsPerTransfer = 1;             // the stream's period unit: 1 ms transfers

constexpr ULONG kCoreStopReason = 5;
constexpr ULONG kCoreRemoveReason = 6;
constexpr ULONG kCoreGuardFrames = 400;
constexpr ULONG kCoreOutputRecords = 64;
constexpr ULONG kCoreGatherRecords = 4;
constexpr ULONG kCoreMaxPipes = 32;
constexpr ULONG kTagWorkItem = PoolTag("Queu");

class UsbDeviceCore {
 public:
  explicit UsbDeviceCore(DeviceBase* owner);
  virtual ~UsbDeviceCore();
  UsbDeviceCore(const UsbDeviceCore&) = delete;
  UsbDeviceCore& operator=(const UsbDeviceCore&) = delete;

  // The operations, in slot order.
  virtual BOOLEAN IsStreaming();
  virtual BOOLEAN IsMidiRunning();
  virtual void SetStreamConfiguration(const StreamConfiguration& record);
  virtual void SetMidiConfiguration(const MidiConfiguration& record);
  virtual NTSTATUS SetRate(ULONG configurationId, ULONG rateIndex);
  virtual void SetAudioRunning(BOOLEAN on);
  virtual void MidiRequest(ULONG value);
  virtual ULONGLONG GetValue7();
  virtual ULONG GetValue8();
  virtual ULONG GetDeviceSetting();
  virtual USHORT GetVendorId();
  virtual USHORT GetProductId();
  virtual NTSTATUS VendorRead(const DriverControl::ExtensionRequest* request, PVOID data);
  virtual NTSTATUS VendorWrite(const DriverControl::ExtensionRequest* request, PVOID data);
  virtual void GetDeviceVersion(BOOLEAN twoDigit, ULONG* major, ULONG* minor, ULONG* sub, ULONG* zero);
  virtual NTSTATUS ClassInterfaceRequest(BOOLEAN repeat, USHORT value, USHORT index);

  // Binds the core to its device: the owner's record and USB stack, the
  // driver's registry key. Initialises the MIDI port engine.
  NTSTATUS Bind(DeviceOwner* device, PCWSTR registryPath);
  // The isochronous stream the core drives: its own engine unless a test
  // puts a stand-in in its place.
  void SetIsoStream(CoreIsoStream* iso) { iso_ = iso ? iso : &isoLink_; }
  IsoStreamEngine& IsoEngine() { return isoEngine_; }

  NTSTATUS CoreStart(const UsbInterfaceTable& interfaceTable);
  void CoreStop(ULONG reason);
  // A restart asked for from outside: a stop (kind 0) or a start (kind 1)
  // counts as the latest audio request (see RequestAudio).
  LONG RestartAudio(ULONG kind, BOOLEAN force);
  // The stream's clients ask for audio on or off, at any IRQL. Requests are
  // recorded in the order they are asked; the stream is then started or
  // stopped under the core mutex (from a work item at DISPATCH_LEVEL) to
  // match the latest one, whichever order the work items run in: the last
  // request wins. A client joining or resynchronising while the stream runs
  // asks for nothing more (it is placed at the next period). A stop within
  // 100 ms of the start (unless forced) waits until that time is over and
  // decides again.
  void RequestAudio(bool on, bool force = false);
  // Whether the latest audio request asked for audio (true before any).
  bool AudioWanted();
  // The isochronous stream runs (a forced stop leaves IsStreaming set, to
  // be restarted with the device).
  bool AudioRunning() const { return audioRunning_; }
  NTSTATUS StartAudio(ULONG interfaceNumber, ULONG rate, ULONG framesPerPacket, BOOLEAN resetFlag);
  void MidiStartStop(BOOLEAN on, BOOLEAN keepState);
  // The current sample rate: asked of the device while streaming with an
  // external clock, else the stream engine's.
  ULONG GetSampleRate();
  // The clock source's sampling frequency and clock-valid controls.
  NTSTATUS QueryDeviceClock(ULONG* rate, BOOLEAN* valid);

  // The per-device setting, loaded by the model before anything asks.
  void LoadDeviceSetting(ULONG value);
  void SetDeviceSetting(ULONG value) { deviceSetting_ = value; }
  BOOLEAN DeviceSettingLoaded() const { return settingLoaded_; }

  // The pieces the model reaches through the core.
  StreamEngine& Engine() { return engine_; }
  UsbTransport& Transport() { return transport_; }
  MidiPortEngine& MidiEngine() { return midi_; }
  StreamConfiguration CurrentStreamConfiguration();
  ULONG StreamConfigurationId() const { return streamConfig_.generation; }
  // The core's byte flag (slot 39 of the model), its switch byte and hold.
  BOOLEAN CoreFlag() const { return coreFlag_; }
  UCHAR ReadSwitch();
  // Stores the low byte; true when it changed and no hold is set.
  bool StoreSwitch(ULONG value);

  // State, for the owner and for inspection.
  bool Started() const { return started_; }
  bool MustSendRate() const { return mustSendRate_; }
  ULONG MidiStateValue() const { return midiState_; }
  ULONG InputPipeCount() const { return inputPipeCount_; }
  ULONG OutputPipeCount() const { return outputPipeCount_; }
  ULONG OutputRecordCount();
  bool WorkQueued(ULONG kind) const;
  ULONGLONG StartTime() const { return startTime_; }
  // Isochronous stream starts so far (every restart is one).
  ULONG StreamStarts() const { return ULONG(streamStarts_); }
  void SetRateSettleMs(ULONG ms) { rateSettleMs_ = ms; }

  // The isochronous callbacks (public so a stream stand-in can reach them).
  static void FillOutputCallback(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset,
                                 PUCHAR buffer, ULONG slotStartFrame, const USHORT* packetFrames,
                                 ULONG packetCount);
  static void TransferDoneCallback(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset,
                                   PUCHAR buffer);
  static void CorePeriodCallback(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset,
                                 PUCHAR inputBuffer, ULONG errorBits, ULONG newestFrames, ULONG latency);
  static void CoreStreamStopCallback(PVOID context);

 private:
  enum WorkKind : ULONG {
    kWorkStop = kRestartStop,
    kWorkRateRestart = kRestartAfterRateChange,
    kWorkRestart = kRestartAfterError,
    kWorkSetRate,
    kWorkAudioRunning,
    kWorkMidiStartStop,
    kWorkDecide,
  };
  struct WorkRecord {
    PIO_WORKITEM item;
    UsbDeviceCore* core;
    ULONG kind;
    ULONG arg1;
    ULONG arg2;
  };
  struct GatherRecord {
    bool used;
    ULONG startFrame;
    ULONG count;
    ULONG statusBits;
    ULONG frames;
    BYTE** buffers;
  };
  struct OutputRecord {
    ULONG startFrame;
    PUCHAR buffer;
    ULONG frames;
    ULONG bounce;
  };
  struct PacingRecords;

  // The two links of the embedded engines.
  class EngineLink : public StreamEngineCore {
   public:
    explicit EngineLink(UsbDeviceCore* core) : core_(core) {}
    bool IsReconfigurationBlocked() override { return false; }
    ULONG GetGuardFrames() override { return core_->GetValue8(); }
    void OnConfigurationApplied(const StreamConfiguration& configuration) override {
      core_->SetStreamConfiguration(configuration);
    }
    // A first client, a further one and a resynchronising one alike ask
    // for audio: a running stream goes on as it is.
    LONG StartStreaming(ULONG) override {
      core_->RequestAudio(true);
      return kRestartQueued;
    }
    void StopStreaming() override { core_->RequestAudio(false); }
    LONG SwitchRate(ULONG rateIndex) override;
    // The run switch: off stops at once (forced).
    void SetAudioRunning(bool on) override { core_->RequestAudio(on, !on); }

   private:
    UsbDeviceCore* core_;
  };
  class MidiLink : public MidiCoreLink {
   public:
    explicit MidiLink(UsbDeviceCore* core) : core_(core) {}
    void MidiRequest(ULONG value) override { core_->MidiRequest(value); }
    BOOLEAN IsMidiRunning() override { return core_->IsMidiRunning(); }
    void SetMidiConfiguration(const MidiConfiguration& record) override { core_->SetMidiConfiguration(record); }
    ULONG MidiState() override { return core_->midiState_; }
    void MidiStartStop(BOOLEAN on, BOOLEAN keepState) override { core_->MidiStartStop(on, keepState); }
    BOOLEAN IsMidiTimerRunning() override { return core_->midiTimer_.IsStarted(); }
    void SetMidiPumpIdle(BOOLEAN idle) override;
    MidiPacingRecord* MidiPacing(ULONG port) override;
    MidiBulkPipes* MidiPipes() override { return &core_->transport_; }

   private:
    UsbDeviceCore* core_;
  };

  class IsoLink : public CoreIsoStream {
   public:
    explicit IsoLink(UsbDeviceCore* core) : core_(core) {}
    void InstallCallbacks(const IsoCallbacks& c) override {
      core_->isoEngine_.SetCallbacks(c);
    }
    void SetPeriodUnit(ULONG unit) override { core_->isoEngine_.SetPeriodUnit(unit); }
    NTSTATUS StartIsoStream() override {
      core_->isoEngine_.SetDeviceSetting(core_->deviceSetting_);
      const IsoFrameLayout layout = core_->FrameLayout();
      core_->isoEngine_.SetFrameLayout(&layout);
      return core_->isoEngine_.StartIsoStream();
    }
    void StopIsoStream() override { core_->isoEngine_.StopIsoStream(); }
    NTSTATUS SetDeviceRate(ULONG rate) override { return core_->isoEngine_.SetDeviceRate(rate); }
    ULONG SampleRate() override { return core_->isoEngine_.SampleRate(); }

   private:
    UsbDeviceCore* core_;
  };

  static bool AtDispatch() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }
  bool DeviceRunning() const;
  // Queues a work item; false (and nothing held) when it cannot be queued.
  bool QueueWork(ULONG kind, ULONG arg1 = 0, ULONG arg2 = 0);
  static void WorkRoutine(PDEVICE_OBJECT, PVOID context);
  // The decision's own work item, allocated with the core: a request whose
  // work item cannot be allocated is decided from it.
  void QueueReservedDecision();
  static void ReservedRoutine(PDEVICE_OBJECT, PVOID context);
  void CoreWorkItem(const WorkRecord& work);
  volatile LONG* QueuedFlag(ULONG kind);
  void LockCore();
  void UnlockCore();
  static void Sleep(ULONG ms);
  ULONGLONG MsSince(ULONGLONG time) const;

  // The restart itself (RestartAudio without recording a request).
  LONG Restart(ULONG kind, BOOLEAN force);
  // Starts or stops the stream to match the latest request, under the core
  // mutex; kRestartTooEarly when a stop must wait (waitMs: how long).
  LONG DecideAudio(ULONG* waitMs);
  void RunDecision(bool inWorkItem);
  void NoteRequest(bool on, bool force);
  void StopStreamLocked();
  NTSTATUS SetRateLocked(ULONG rateIndex);
  void StartMidi();
  void StopMidi();
  void StartMidiTransport();
  void SplitPipes();
  // The bytes of a frame on each input and output pipe, from the groups.
  IsoFrameLayout FrameLayout() const;
  void FreeGather();
  bool AllocateGather();
  void ClearPeriodRecords();
  void ApplyInputGain(PUCHAR buffer, ULONG frames, ULONG pipe);
  ULONG InputPipeOfOffset(ULONG channelOffset) const;
  // The frames a completed period moves the ring's read index (the frames of
  // the output packet of its frame), counted for the first packet's place.
  // Also gives the difference between the IN frames and the ring's count that
  // places clients this period.
  ULONG TakePeriodConsumption(ULONG startFrame, ULONG framesReceived, LONGLONG* drift = nullptr);
  // The offset the stream engine adds to its capture position this period
  // (where a client placed now writes its first frame): see the definition.
  ULONG PlacementOffset(ULONG framesConsumed, ULONG latency, LONGLONG drift) const;
  static void MidiTimerTick(PVOID context);
  const USB_DEVICE_DESCRIPTOR* Descriptor();

  DeviceBase* owner_;
  DeviceOwner* device_ = nullptr;
  EngineLink engineLink_;
  MidiLink midiLink_;
  UsbTransport transport_;
  StreamEngine engine_;
  MidiPortEngine midi_;
  IsoStreamEngine isoEngine_;
  IsoLink isoLink_;
  CoreIsoStream* iso_ = &isoLink_;

  volatile bool started_ = false;
  volatile bool mustSendRate_ = true;
  // Set by the core's work items and read without the core lock (the
  // sample-rate query, IsStreaming), so it is atomic.
  std::atomic<bool> streaming_{false};
  volatile bool firstPeriodPending_ = false;
  volatile ULONGLONG startTime_ = 0;
  volatile ULONGLONG rateChangeTime_ = 0;
  volatile LONG stopQueued_ = 0;
  volatile LONG rateRestartQueued_ = 0;
  volatile LONG restartQueued_ = 0;
  // The latest audio request (under requestLock_): on or off, and forced.
  KSPIN_LOCK requestLock_ = 0;
  bool audioWanted_ = true;
  bool wantForced_ = false;
  volatile bool audioRunning_ = false;
  volatile LONG requestCount_ = 0;  // requests so far (wrapping)
  PIO_WORKITEM reservedItem_ = nullptr;
  volatile LONG reservedQueued_ = 0;
  volatile LONG streamStarts_ = 0;
  ULONG rateSettleMs_ = 0;
  ULONG deviceFamily_ = 3;
  volatile ULONG midiState_ = kMidiStateStopped;
  ULONG midiRestart_ = 0;
  LONG inputGain_ = 1;
  LONG restartCountdown_ = 0;
  BOOLEAN coreFlag_ = 0;
  UCHAR switch_ = 0;
  UCHAR switchHold_ = 0;
  KSPIN_LOCK switchLock_ = 0;

  StreamConfiguration streamConfig_{};
  ChannelGroup streamGroups_[2 * kMaxRingBlocks] = {};
  ULONG streamRates_[kMaxRingBlocks] = {};
  ULONG streamFramesPerPacket_[kMaxRingBlocks] = {};
  ULONG streamPerRateValues_[kMaxRingBlocks] = {};
  ULONG streamRateIndex_ = 0;
  MidiConfiguration midiConfig_;
  ULONG inputPipeCount_ = 0;
  ULONG outputPipeCount_ = 0;
  ULONG pipeChannels_[kCoreMaxPipes] = {};
  ULONG pipeOffsets_[kCoreMaxPipes] = {};
  ULONG pipeFormats_[kCoreMaxPipes] = {};
  GatherRecord gather_[kCoreGatherRecords] = {};
  ULONG nextGather_ = 0;
  KSPIN_LOCK gatherLock_ = 0;
  MidiPacingRecord* pacing_ = nullptr;
  ULONG pacingCount_ = 0;

  ULONG deviceSetting_ = 0;
  BOOLEAN settingLoaded_ = FALSE;
  USB_DEVICE_DESCRIPTOR descriptor_{};
  bool descriptorRead_ = false;
  DpcTimer midiTimer_;
  LONGLONG midiStartTime_ = 0;
  bool timerResolutionSet_ = false;
  bool midiPipesRunning_ = false;
  KMUTEX coreMutex_;
  KMUTEX secondMutex_;
  KEVENT midiStopped_;
  OutputRecord output_[kCoreOutputRecords] = {};
  ULONG outputHead_ = 0;
  ULONG outputTail_ = 0;
  KSPIN_LOCK outputLock_ = 0;
  // The frames of the latest output transfers by start frame, for the
  // period that matches them.
  static constexpr ULONG kOutFrameSlots = 16;
  ULONG outStart_[kOutFrameSlots] = {};
  ULONG outFrames_[kOutFrameSlots] = {};
  ULONG streamReference_ = 0;
  bool referenceTaken_ = false;
  ULONG referencePosition_ = 0;      // the first output packet's ring position
  ULONG framesBeforeReference_ = 0;  // a later-run period before it moves the ring by this
  ULONGLONG consumedSinceStart_ = 0;
  ULONGLONG receivedSinceStart_ = 0;
  // IN frames received before the first output packet's frame, less that
  // packet's ring position: where the ring stands against the device's clock.
  LONGLONG referenceDrift_ = 0;
  bool driftKnown_ = false;
  bool periodSeen_ = false;
  ULONG lastPeriodFrame_ = 0;
  IsoCallbacks callbacks_{};
};
