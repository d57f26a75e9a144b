#include "UsbDeviceCore.h"

#include <cstring>

#include "DeviceBase.h"
#include "kr_ex_timer.h"
#include "QueuedLock.h"

namespace {

constexpr ULONG kStopRefusalMs = 101;
constexpr ULONG kStopRetryMs = 100;
constexpr LONGLONG kMidiTimerPeriod = 10000;  // 1 ms in 100 ns units
constexpr ULONG kMidiPipeSettleMs = 10;

using CoreLock = QueuedLock;

LONG Saturate(LONGLONG v, ULONG bits) {
  const LONGLONG hi = (LONGLONG(1) << (bits - 1)) - 1;
  const LONGLONG lo = -(LONGLONG(1) << (bits - 1));
  return LONG(v > hi ? hi : v < lo ? lo : v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

UsbDeviceCore::UsbDeviceCore(DeviceBase* owner)
    : owner_(owner),
      engineLink_(this),
      midiLink_(this),
      midi_(&midiLink_, owner ? owner->MidiModel() : nullptr),
      isoEngine_(transport_),
      isoLink_(this),
      midiConfig_(MidiEmptyConfiguration()) {
  streamConfig_.generation = kNoConfigurationId;
  KeInitializeMutex(&coreMutex_, 0);
  KeInitializeMutex(&secondMutex_, 0);
  KeInitializeEvent(&midiStopped_, NotificationEvent, TRUE);
  KeInitializeSpinLock(&switchLock_);
  KeInitializeSpinLock(&gatherLock_);
  KeInitializeSpinLock(&outputLock_);
  KeInitializeSpinLock(&requestLock_);
  engine_.SetCore(&engineLink_);
  callbacks_ = {this, &FillOutputCallback, &TransferDoneCallback, &CorePeriodCallback, &CoreStreamStopCallback};
}

UsbDeviceCore::~UsbDeviceCore() {
  if (isoEngine_.Streaming() && !AtDispatch()) isoEngine_.StopIsoStream();
  midiTimer_.Stop();
  if (timerResolutionSet_) ExSetTimerResolution(0, FALSE);
  FreeGather();
  if (pacing_) ExFreePoolWithTag(pacing_, kTagGeneral);
  pacing_ = nullptr;
  // The reserved item holds the remove lock while queued: it has run.
  if (reservedItem_) IoFreeWorkItem(reservedItem_);
  reservedItem_ = nullptr;
  engine_.Shutdown();
}

NTSTATUS UsbDeviceCore::Bind(DeviceOwner* device, PCWSTR registryPath) {
  device_ = device;
  transport_.Bind({device->lowerDevice, device->physicalDevice, &device->removeLock, registryPath});
  midiTimer_.Construct(device, &MidiTimerTick, this);
  if (!reservedItem_ && device->deviceObject) reservedItem_ = IoAllocateWorkItem(device->deviceObject);
  return midi_.Initialize();
}

// ---------------------------------------------------------------------------
// Slots

BOOLEAN UsbDeviceCore::IsStreaming() { return streaming_; }

BOOLEAN UsbDeviceCore::IsMidiRunning() {
  return midiState_ == kMidiStateStarting || midiState_ == kMidiStateRunning;
}

void UsbDeviceCore::SetStreamConfiguration(const StreamConfiguration& record) {
  if (record.generation == streamConfig_.generation) return;
  if (started_) Restart(kRestartStop, TRUE);
  // Our own copies of the tables: the record's point into the caller's copy,
  // which goes with the call.
  streamConfig_ = record;
  ULONG n = 0;
  for (ULONG i = 0; i < record.inputGroups.count && record.inputGroups.groups && n < kMaxRingBlocks; ++i) {
    streamGroups_[n++] = record.inputGroups.groups[i];
  }
  streamConfig_.inputGroups = {n, streamGroups_};
  ULONG m = 0;
  for (ULONG i = 0; i < record.outputGroups.count && record.outputGroups.groups && m < kMaxRingBlocks; ++i) {
    streamGroups_[kMaxRingBlocks + m++] = record.outputGroups.groups[i];
  }
  streamConfig_.outputGroups = {m, streamGroups_ + kMaxRingBlocks};
  ULONG rates = record.rates ? record.rateCount : 0;
  if (rates > kMaxRingBlocks) rates = kMaxRingBlocks;
  for (ULONG i = 0; i < rates; ++i) {
    streamRates_[i] = record.rates[i];
    streamFramesPerPacket_[i] = record.captureOffsets ? record.captureOffsets[i] : record.rates[i] / 1000 + 2;
    streamPerRateValues_[i] = record.perRateValues ? record.perRateValues[i] : 0;
  }
  streamConfig_.rateCount = rates;
  streamConfig_.rates = streamRates_;
  streamConfig_.captureOffsets = streamFramesPerPacket_;
  streamConfig_.perRateValues = record.perRateValues ? streamPerRateValues_ : nullptr;
  if (streamRateIndex_ >= rates) streamRateIndex_ = rates ? rates - 1 : 0;
  FreeGather();
  SplitPipes();
  AllocateGather();
}

void UsbDeviceCore::SetMidiConfiguration(const MidiConfiguration& record) {
  if (record.identifier == midiConfig_.identifier) return;
  midiConfig_ = record;
  if (IsMidiRunning()) MidiStartStop(FALSE, FALSE);
  if (pacing_) ExFreePoolWithTag(pacing_, kTagGeneral);
  pacing_ = nullptr;
  pacingCount_ = 0;
  const ULONG ports = record.outputPortCount;
  if (ports == 0 || !record.outputPacingRates) return;
  pacing_ = static_cast<MidiPacingRecord*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiPacingRecord) * ports, kTagGeneral));
  if (!pacing_) return;
  pacingCount_ = ports;
  for (ULONG i = 0; i < ports; ++i) pacing_[i] = MidiPacingForRate(record.outputPacingRates[i]);
}

NTSTATUS UsbDeviceCore::SetRate(ULONG configurationId, ULONG rateIndex) {
  if (configurationId != streamConfig_.generation) return STATUS_UNSUCCESSFUL;
  if (AtDispatch()) {
    return QueueWork(kWorkSetRate, configurationId, rateIndex) ? STATUS_PENDING : STATUS_INSUFFICIENT_RESOURCES;
  }
  LockCore();
  NTSTATUS status = STATUS_SUCCESS;
  if (started_ && !(owner_ && owner_->IsExternalClock())) status = SetRateLocked(rateIndex);
  UnlockCore();
  return status;
}

void UsbDeviceCore::SetAudioRunning(BOOLEAN on) {
  if (AtDispatch()) {
    QueueWork(kWorkAudioRunning, on ? 1 : 0);
    return;
  }
  if (!on) {
    Restart(kRestartStop, TRUE);
  } else if (!streaming_) {
    Restart(kRestartAfterRateChange, FALSE);
  }
}

void UsbDeviceCore::MidiRequest(ULONG value) {
  if (midiState_ < kMidiStateStarting) {
    MidiStartStop(TRUE, FALSE);
  } else {
    midiRestart_ = value;
  }
}

ULONGLONG UsbDeviceCore::GetValue7() { return startTime_; }

ULONG UsbDeviceCore::GetValue8() { return kCoreGuardFrames; }

ULONG UsbDeviceCore::GetDeviceSetting() { return deviceSetting_; }

const USB_DEVICE_DESCRIPTOR* UsbDeviceCore::Descriptor() {
  if (descriptorRead_) return &descriptor_;
  if (transport_.DeviceDescriptor().bLength == sizeof(USB_DEVICE_DESCRIPTOR)) {
    descriptor_ = transport_.DeviceDescriptor();
    descriptorRead_ = true;
  } else if (device_ && !AtDispatch()) {
    // Read from the device on first use.
    PUCHAR buffer = nullptr;
    ULONG returned = 0;
    NTSTATUS status = transport_.GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR),
                                               &buffer, &returned);
    if (NT_SUCCESS(status) && buffer && returned >= sizeof(USB_DEVICE_DESCRIPTOR)) {
      std::memcpy(&descriptor_, buffer, sizeof(USB_DEVICE_DESCRIPTOR));
      descriptorRead_ = true;
    }
    if (buffer) ExFreePoolWithTag(buffer, PoolTag("MUSB"));
  }
  return descriptorRead_ ? &descriptor_ : nullptr;
}

USHORT UsbDeviceCore::GetVendorId() {
  const USB_DEVICE_DESCRIPTOR* d = Descriptor();
  return d ? d->idVendor : 0;
}

USHORT UsbDeviceCore::GetProductId() {
  const USB_DEVICE_DESCRIPTOR* d = Descriptor();
  return d ? d->idProduct : 0;
}

NTSTATUS UsbDeviceCore::VendorRead(const DriverControl::ExtensionRequest* request, PVOID data) {
  if (!request || !data) return STATUS_INVALID_PARAMETER;
  if (request->Magic != DriverControl::kExtensionMagic) return STATUS_UNSUCCESSFUL;
  // The data buffer of the property is 128 bytes.
  if (request->TransferLength > DriverControl::kExtensionDataSize) return STATUS_INVALID_PARAMETER;
  ULONG length = request->TransferLength;
  return transport_.VendorRequest(TRUE, 1, request->Request, request->Value, request->Index, data, &length);
}

NTSTATUS UsbDeviceCore::VendorWrite(const DriverControl::ExtensionRequest* request, PVOID data) {
  if (!request || !data) return STATUS_INVALID_PARAMETER;
  if (request->Magic != DriverControl::kExtensionMagic) return STATUS_UNSUCCESSFUL;
  if (request->TransferLength > DriverControl::kExtensionDataSize) return STATUS_INVALID_PARAMETER;
  ULONG length = request->TransferLength;
  return transport_.VendorRequest(FALSE, 1, request->Request, request->Value, request->Index, data, &length);
}

void UsbDeviceCore::GetDeviceVersion(BOOLEAN twoDigit, ULONG* major, ULONG* minor, ULONG* sub, ULONG* zero) {
  const USB_DEVICE_DESCRIPTOR* d = Descriptor();
  const ULONG bcd = d ? d->bcdDevice : 0;
  const ULONG d3 = (bcd >> 12) & 0xF, d2 = (bcd >> 8) & 0xF, d1 = (bcd >> 4) & 0xF, d0 = bcd & 0xF;
  if (major) *major = twoDigit ? 10 * d3 + d2 : d3;
  if (minor) *minor = twoDigit ? d1 : 10 * d2 + d1;
  if (sub) *sub = d0;
  if (zero) *zero = 0;
}

NTSTATUS UsbDeviceCore::ClassInterfaceRequest(BOOLEAN repeat, USHORT value, USHORT index) {
  ULONG length = 0;
  const USHORT target = index ? index : 4;
  NTSTATUS status = transport_.ClassRequest(FALSE, 0, value, target, nullptr, &length);
  for (int i = 0; repeat && i < 3 && NT_SUCCESS(status); ++i) {
    length = 0;
    status = transport_.ClassRequest(FALSE, 0, value, target, nullptr, &length);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Start and stop

NTSTATUS UsbDeviceCore::CoreStart(const UsbInterfaceTable& interfaceTable) {
  if (started_) return STATUS_SUCCESS;
  mustSendRate_ = true;
  NTSTATUS status = transport_.TransportOpen(interfaceTable);
  started_ = NT_SUCCESS(status);
  if (!started_) return status;
  // A stream that ran before the stop starts again.
  if (streaming_) Restart(kRestartAfterError, FALSE);
  if (IsMidiRunning()) {
    midiRestart_ = 1;
    StartMidiTransport();
    midiState_ = kMidiStateRunning;
  }
  return status;
}

void UsbDeviceCore::CoreStop(ULONG reason) {
  LockCore();
  if (started_) {
    Restart(kRestartStop, TRUE);
    MidiStartStop(FALSE, TRUE);
    started_ = false;
    transport_.TransportClose();
    if (reason == kCoreRemoveReason) midi_.FlushSysexEvents();
    transport_.WriteDeviceSetting(deviceSetting_);
  }
  UnlockCore();
}

// ---------------------------------------------------------------------------
// Restart

volatile LONG* UsbDeviceCore::QueuedFlag(ULONG kind) {
  switch (kind) {
    case kRestartStop:
      return &stopQueued_;
    case kRestartAfterRateChange:
      return &rateRestartQueued_;
    default:
      return &restartQueued_;
  }
}

bool UsbDeviceCore::WorkQueued(ULONG kind) const {
  return const_cast<UsbDeviceCore*>(this)->QueuedFlag(kind)[0] != 0;
}

LONG UsbDeviceCore::RestartAudio(ULONG kind, BOOLEAN force) {
  if (kind == kRestartStop || kind == kRestartAfterRateChange) NoteRequest(kind != kRestartStop, force);
  return Restart(kind, force);
}

LONG UsbDeviceCore::Restart(ULONG kind, BOOLEAN force) {
  if (!started_) return kRestartRefused;
  const bool dispatch = AtDispatch();
  if (kind == kRestartAfterError && restartQueued_) return kRestartPending;
  if (kind == kRestartStop && dispatch && stopQueued_) return kRestartPending;
  if (rateRestartQueued_) return kRestartRefused;

  if (dispatch || (kind == kRestartAfterRateChange && MsSince(rateChangeTime_) < rateSettleMs_)) {
    volatile LONG* flag = QueuedFlag(kind);
    InterlockedExchange(flag, 1);
    // A kind whose item could not be queued must not stay marked as queued,
    // or every later request of the kind would be answered "pending".
    if (!QueueWork(kind)) {
      InterlockedExchange(flag, 0);
      return kRestartRefused;
    }
    return kRestartQueued;
  }

  LockCore();
  // A stop of the core may have run between the test above and taking the
  // mutex (a work item racing the device's stop): its pipes are gone then.
  if (!started_) {
    UnlockCore();
    return kRestartRefused;
  }
  LONG result = 0;
  if (kind == kRestartAfterRateChange && streaming_) {
    startTime_ = KeQueryInterruptTime();
    result = kRestartNothing;
  } else if (kind != kRestartAfterRateChange && !streaming_) {
    result = kRestartNothing;
  } else if (kind == kRestartStop && !force && MsSince(startTime_) < kStopRefusalMs) {
    result = kRestartTooEarly;
  } else {
    if (kind != kRestartAfterRateChange) {
      StopStreamLocked();
      if (!force) streaming_ = false;
    }
    if (kind != kRestartStop) {
      const ULONG rate = streamRateIndex_ < streamConfig_.rateCount ? streamRates_[streamRateIndex_] : 0;
      const ULONG frames =
          streamRateIndex_ < streamConfig_.rateCount ? streamFramesPerPacket_[streamRateIndex_] : 0;
      NTSTATUS status = StartAudio(0, rate, frames, FALSE);
      if (status == STATUS_SUCCESS) {
        streaming_ = true;
        startTime_ = KeQueryInterruptTime();
      }
      result = status;
    }
  }
  UnlockCore();
  return result;
}

void UsbDeviceCore::StopStreamLocked() {
  if (iso_) iso_->StopIsoStream();
  audioRunning_ = false;
  engine_.ResetPositions();
}

void UsbDeviceCore::NoteRequest(bool on, bool force) {
  CoreLock lock(&requestLock_);
  audioWanted_ = on;
  wantForced_ = force;
}

bool UsbDeviceCore::AudioWanted() {
  CoreLock lock(&requestLock_);
  return audioWanted_;
}

void UsbDeviceCore::RequestAudio(bool on, bool force) {
  // Recorded before its work item is queued: whichever item runs last reads
  // the latest request.
  NoteRequest(on, force);
  InterlockedIncrement(&requestCount_);
  if (!started_) return;
  if (AtDispatch()) {
    if (!QueueWork(kWorkDecide)) QueueReservedDecision();
    return;
  }
  RunDecision(false);
}

void UsbDeviceCore::QueueReservedDecision() {
  if (!reservedItem_ || !device_ || InterlockedExchange(&reservedQueued_, 1)) return;
  if (!NT_SUCCESS(IoAcquireRemoveLock(&device_->removeLock, reservedItem_))) {
    InterlockedExchange(&reservedQueued_, 0);
    return;
  }
  IoQueueWorkItem(reservedItem_, &ReservedRoutine, DelayedWorkQueue, this);
}

void UsbDeviceCore::ReservedRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* core = static_cast<UsbDeviceCore*>(context);
  // Decides until no request came in meanwhile; one that comes after the
  // item is free again queues it again.
  LONG seen;
  do {
    seen = ReadAcquire(&core->requestCount_);
    if (core->started_ && core->DeviceRunning()) core->RunDecision(true);
  } while (seen != ReadAcquire(&core->requestCount_));
  InterlockedExchange(&core->reservedQueued_, 0);
  if (seen != ReadAcquire(&core->requestCount_)) core->QueueReservedDecision();
  IoReleaseRemoveLock(&core->device_->removeLock, core->reservedItem_);
}

void UsbDeviceCore::RunDecision(bool inWorkItem) {
  ULONG waitMs = 0;
  for (int round = 0; DecideAudio(&waitMs) == kRestartTooEarly; ++round) {
    // A stop too soon after the start is decided again once that time is
    // up, from a work item (a request made meanwhile is what the decision
    // then finds).
    if (!inWorkItem) {
      if (!QueueWork(kWorkDecide)) QueueReservedDecision();
      return;
    }
    if (round == 3) return;
    Sleep(waitMs);
  }
}

LONG UsbDeviceCore::DecideAudio(ULONG* waitMs) {
  LockCore();
  bool wanted, forced;
  {
    CoreLock lock(&requestLock_);
    wanted = audioWanted_;
    forced = wantForced_;
  }
  LONG result = kRestartNothing;
  if (!started_) {
    result = kRestartRefused;
  } else if (wanted) {
    // Not yet running (stopped, or stopped for a reconfiguration): start.
    // A start that waits for its rate to settle comes from its own item.
    if (!audioRunning_ && !rateRestartQueued_) {
      const ULONG rate = streamRateIndex_ < streamConfig_.rateCount ? streamRates_[streamRateIndex_] : 0;
      NTSTATUS status = StartAudio(0, rate, 0, FALSE);
      if (status == STATUS_SUCCESS) {
        streaming_ = true;
        startTime_ = KeQueryInterruptTime();
      }
      result = status;
    }
  } else if (audioRunning_ || streaming_) {
    const ULONGLONG since = MsSince(startTime_);
    if (audioRunning_ && !forced && since < kStopRefusalMs) {
      if (waitMs) *waitMs = ULONG(kStopRefusalMs - since);
      result = kRestartTooEarly;
    } else {
      if (audioRunning_) StopStreamLocked();
      streaming_ = false;
      result = 0;
    }
  }
  UnlockCore();
  return result;
}

NTSTATUS UsbDeviceCore::StartAudio(ULONG, ULONG rate, ULONG, BOOLEAN) {
  if (!started_) return STATUS_UNSUCCESSFUL;
  ClearPeriodRecords();
  engine_.PrepareStart();
  if (!iso_) return STATUS_NOT_SUPPORTED;
  if (rate != iso_->SampleRate() || mustSendRate_) {
    NTSTATUS status = SetRateLocked(streamRateIndex_);
    if (!NT_SUCCESS(status)) {
      engine_.ResetPositions();
      return status;
    }
    InterlockedExchange(&rateRestartQueued_, 1);
    if (!QueueWork(kWorkRateRestart)) {
      InterlockedExchange(&rateRestartQueued_, 0);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return kStartScheduled;
  }
  iso_->SetPeriodUnit(kIsoMsPerTransfer);
  iso_->InstallCallbacks(callbacks_);
  firstPeriodPending_ = true;
  NTSTATUS status = iso_->StartIsoStream();
  if (!NT_SUCCESS(status)) {
    firstPeriodPending_ = false;
    engine_.ResetPositions();
  } else {
    audioRunning_ = true;
    InterlockedIncrement(&streamStarts_);
  }
  return status;
}

NTSTATUS UsbDeviceCore::SetRateLocked(ULONG rateIndex) {
  if (rateIndex >= streamConfig_.rateCount) return STATUS_INVALID_PARAMETER;
  streamRateIndex_ = rateIndex;
  const ULONG rate = streamRates_[rateIndex];
  if (!iso_) return STATUS_NOT_SUPPORTED;
  if (rate == iso_->SampleRate() && !mustSendRate_) return STATUS_SUCCESS;
  NTSTATUS status = iso_->SetDeviceRate(rate);
  rateChangeTime_ = KeQueryInterruptTime();
  mustSendRate_ = false;
  return status;
}

LONG UsbDeviceCore::EngineLink::SwitchRate(ULONG rateIndex) {
  NTSTATUS status = core_->SetRate(core_->streamConfig_.generation, rateIndex);
  return NT_SUCCESS(status) ? kStreamOk : kStreamRefused;
}

// ---------------------------------------------------------------------------
// Work items

bool UsbDeviceCore::DeviceRunning() const { return device_ && device_->state == kDeviceStateStarted; }

bool UsbDeviceCore::QueueWork(ULONG kind, ULONG arg1, ULONG arg2) {
  if (!device_) return false;
  if (!NT_SUCCESS(IoAcquireRemoveLock(&device_->removeLock, this))) return false;
  auto* work = static_cast<WorkRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkRecord), kTagWorkItem));
  PIO_WORKITEM item = work ? IoAllocateWorkItem(device_->deviceObject) : nullptr;
  if (!item) {
    if (work) ExFreePoolWithTag(work, kTagWorkItem);
    IoReleaseRemoveLock(&device_->removeLock, this);
    return false;
  }
  *work = WorkRecord{item, this, kind, arg1, arg2};
  IoQueueWorkItem(item, &WorkRoutine, DelayedWorkQueue, work);
  return true;
}

void UsbDeviceCore::WorkRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<WorkRecord*>(context);
  UsbDeviceCore* core = work->core;
  core->CoreWorkItem(*work);
  PIO_WORKITEM item = work->item;
  ExFreePoolWithTag(work, kTagWorkItem);
  IoFreeWorkItem(item);
  IoReleaseRemoveLock(&core->device_->removeLock, core);
}

void UsbDeviceCore::CoreWorkItem(const WorkRecord& work) {
  const bool run = started_ && DeviceRunning();
  switch (work.kind) {
    case kWorkStop: {
      // A stop asked for after the latest start request (a start asked for
      // since drops it: the recorded request says audio is wanted).
      if (run && !AudioWanted() && Restart(kRestartStop, FALSE) == kRestartTooEarly) {
        Sleep(kStopRetryMs);
        if (!AudioWanted()) Restart(kRestartStop, FALSE);
      }
      InterlockedExchange(&stopQueued_, 0);
      break;
    }
    case kWorkRateRestart:
      if (run && MsSince(rateChangeTime_) < rateSettleMs_) {
        Sleep(ULONG(rateSettleMs_ - MsSince(rateChangeTime_)));
        rateChangeTime_ = rateChangeTime_ - ULONGLONG(rateSettleMs_) * 10000;
      }
      InterlockedExchange(&rateRestartQueued_, 0);
      // The start the rate change held back, unless audio was asked off
      // meanwhile.
      if (run && AudioWanted()) Restart(kRestartAfterRateChange, FALSE);
      break;
    case kWorkRestart:
      InterlockedExchange(&restartQueued_, 0);
      if (run) Restart(kRestartAfterError, FALSE);
      break;
    case kWorkDecide:
      if (run) RunDecision(true);
      break;
    case kWorkSetRate:
      if (DeviceRunning()) SetRate(work.arg1, work.arg2);
      break;
    case kWorkAudioRunning:
      if (run) SetAudioRunning(work.arg1 != 0);
      break;
    case kWorkMidiStartStop:
      if (run || work.arg1 == 0) MidiStartStop(work.arg1 != 0, work.arg2 != 0);
      break;
    default:
      break;
  }
}

void UsbDeviceCore::LockCore() { KeWaitForSingleObject(&coreMutex_, Executive, KernelMode, FALSE, nullptr); }

void UsbDeviceCore::UnlockCore() { KeReleaseMutex(&coreMutex_, FALSE); }

void UsbDeviceCore::Sleep(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -LONGLONG(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONGLONG UsbDeviceCore::MsSince(ULONGLONG time) const {
  const ULONGLONG now = KeQueryInterruptTime();
  return now > time ? (now - time) / 10000 : 0;
}

// ---------------------------------------------------------------------------
// MIDI

void UsbDeviceCore::MidiStartStop(BOOLEAN on, BOOLEAN keepState) {
  if (AtDispatch()) {
    QueueWork(kWorkMidiStartStop, on ? 1 : 0, keepState ? 1 : 0);
    return;
  }
  // Starts and stops meet here: a stop asked for while a start waits for its
  // pipes runs after it.
  KeWaitForSingleObject(&secondMutex_, Executive, KernelMode, FALSE, nullptr);
  if (on) {
    if (!IsMidiRunning()) {
      midiState_ = kMidiStateStarting;
      midiRestart_ = 1;
      StartMidiTransport();
      midiState_ = kMidiStateRunning;
    }
  } else if (midiState_ != kMidiStateStopping && midiState_ != kMidiStateStopped) {
    if (!keepState) midiState_ = kMidiStateStopping;
    StopMidi();
    if (!keepState) midiState_ = kMidiStateStopped;
  }
  KeReleaseMutex(&secondMutex_, FALSE);
}

void UsbDeviceCore::StartMidiTransport() {
  if (!timerResolutionSet_) {
    ExSetTimerResolution(ULONG(kMidiTimerPeriod), TRUE);
    timerResolutionSet_ = true;
  }
  LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
  midiStartTime_ = counter.QuadPart;
  for (ULONG i = 0; i < pacingCount_; ++i) {
    pacing_[i].outstanding = 0;
    pacing_[i].outstandingFraction = 0;
  }
  transport_.SetMidiInputCallback(&MidiPortEngine::MidiInputThunk, &midi_);
  midiTimer_.Start(kMidiTimerPeriod, 1);
  if (!midiPipesRunning_ && started_) {
    for (ULONG i = 0; i < transport_.PipeCount(); ++i) {
      UsbPipe* pipe = transport_.Pipe(i);
      if (!pipe || !pipe->active) continue;
      const bool bulkOrInterrupt = pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt;
      if (!bulkOrInterrupt) continue;
      if (pipe->endpointAddress & 0x80) {
        transport_.ResetPipe(pipe);
        transport_.StartBulkRead(pipe, 2);
      } else {
        KeSetEvent(&pipe->idleEvent, 0, FALSE);
      }
    }
    if (!AtDispatch()) Sleep(kMidiPipeSettleMs);
    midiPipesRunning_ = true;
  }
}

void UsbDeviceCore::StopMidi() {
  midiTimer_.Stop();
  if (!AtDispatch()) KeWaitForSingleObject(&midiStopped_, Executive, KernelMode, FALSE, nullptr);
  if (timerResolutionSet_) {
    ExSetTimerResolution(0, FALSE);
    timerResolutionSet_ = false;
  }
  if (midiPipesRunning_) {
    transport_.StopBulkPipes();
    midiPipesRunning_ = false;
  }
}

void UsbDeviceCore::MidiTimerTick(PVOID context) { static_cast<UsbDeviceCore*>(context)->midi_.MidiOutputPump(); }

void UsbDeviceCore::MidiLink::SetMidiPumpIdle(BOOLEAN idle) {
  if (idle) {
    KeSetEvent(&core_->midiStopped_, 0, FALSE);
  } else {
    KeClearEvent(&core_->midiStopped_);
  }
}

MidiPacingRecord* UsbDeviceCore::MidiLink::MidiPacing(ULONG port) {
  if (port >= core_->pacingCount_) return nullptr;
  MidiPacingRecord* r = &core_->pacing_[port];
  return (r->bytesPerMs || r->fraction) ? r : nullptr;
}

// ---------------------------------------------------------------------------
// Pipes and period gathering

void UsbDeviceCore::SplitPipes() {
  // The input groups first, then the output groups; the pipes whose running
  // channel sum stays within the input channel count carry input.
  inputPipeCount_ = 0;
  outputPipeCount_ = 0;
  ULONG sum = 0;
  ULONG pipes = 0;
  ULONG inputOffset = 0;
  ULONG outputOffset = 0;
  auto add = [&](const ChannelGroup& g, bool inputSide) {
    if (pipes >= kCoreMaxPipes) return;
    sum += g.channelCount;
    const bool input = inputSide && outputPipeCount_ == 0 && sum <= streamConfig_.physicalInputChannelCount;
    pipeChannels_[pipes] = g.channelCount;
    pipeFormats_[pipes] = g.format;
    pipeOffsets_[pipes] = input ? inputOffset : outputOffset;
    if (input) {
      ++inputPipeCount_;
      inputOffset += g.channelCount;
    } else {
      ++outputPipeCount_;
      outputOffset += g.channelCount;
    }
    ++pipes;
  };
  for (ULONG i = 0; i < streamConfig_.inputGroups.count; ++i) add(streamConfig_.inputGroups.groups[i], true);
  for (ULONG i = 0; i < streamConfig_.outputGroups.count; ++i) add(streamConfig_.outputGroups.groups[i], false);
}

IsoFrameLayout UsbDeviceCore::FrameLayout() const {
  IsoFrameLayout layout{};
  for (ULONG i = 0; i < inputPipeCount_ + outputPipeCount_ && i < kCoreMaxPipes; ++i) {
    const ULONG bytes = pipeChannels_[i] * BytesPerSample(pipeFormats_[i]);
    if (i < inputPipeCount_) {
      if (layout.inCount < kUsbMaxPipes) layout.inBytes[layout.inCount++] = bytes;
    } else if (layout.outCount < kUsbMaxPipes) {
      layout.outBytes[layout.outCount++] = bytes;
    }
  }
  return layout;
}

bool UsbDeviceCore::AllocateGather() {
  const ULONG pipes = inputPipeCount_ + outputPipeCount_;
  if (pipes == 0) return true;
  for (GatherRecord& g : gather_) {
    g.buffers = static_cast<BYTE**>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(BYTE*) * pipes, kTagGeneral));
    if (!g.buffers) {
      FreeGather();
      return false;
    }
    std::memset(g.buffers, 0, sizeof(BYTE*) * pipes);
  }
  return true;
}

void UsbDeviceCore::FreeGather() {
  CoreLock lock(&gatherLock_);
  for (GatherRecord& g : gather_) {
    if (g.buffers) ExFreePoolWithTag(g.buffers, kTagGeneral);
    g = GatherRecord{};
  }
}

void UsbDeviceCore::ClearPeriodRecords() {
  {
    CoreLock lock(&gatherLock_);
    for (GatherRecord& g : gather_) {
      g.used = false;
      g.count = 0;
      g.statusBits = 0;
    }
    nextGather_ = 0;
  }
  CoreLock lock(&outputLock_);
  for (ULONG i = outputHead_; i != outputTail_; i = (i + 1) % kCoreOutputRecords) {
    if (output_[i].bounce != StreamEngine::kNoRecord) engine_.ReleaseOutputRecord(output_[i].bounce);
  }
  outputHead_ = outputTail_ = 0;
  std::memset(outStart_, 0xFF, sizeof(outStart_));
  std::memset(outFrames_, 0, sizeof(outFrames_));
  referenceTaken_ = false;
  referencePosition_ = 0;
  framesBeforeReference_ = 0;
  consumedSinceStart_ = 0;
  receivedSinceStart_ = 0;
  referenceDrift_ = 0;
  driftKnown_ = false;
  periodSeen_ = false;
  lastPeriodFrame_ = 0;
}

ULONG UsbDeviceCore::OutputRecordCount() {
  CoreLock lock(&outputLock_);
  return (outputTail_ + kCoreOutputRecords - outputHead_) % kCoreOutputRecords;
}

ULONG UsbDeviceCore::InputPipeOfOffset(ULONG channelOffset) const {
  for (ULONG i = 0; i < inputPipeCount_; ++i) {
    if (pipeOffsets_[i] == channelOffset) return i;
  }
  return 0;
}

ULONG UsbDeviceCore::TakePeriodConsumption(ULONG startFrame, ULONG framesReceived, LONGLONG* drift) {
  CoreLock lock(&outputLock_);
  ULONG consumed = 0xFFFFFFFF;
  for (ULONG i = 0; i < kOutFrameSlots && consumed == 0xFFFFFFFF; ++i) {
    if (outStart_[i] == startFrame) consumed = outFrames_[i];
  }
  if (consumed == 0xFFFFFFFF) {
    // A period before the first output packet advances the ring by what the
    // first packet's placement counted on for it; any later period without
    // a packet of its own by the frames received.
    consumed = referenceTaken_ && LONG(startFrame - streamReference_) < 0 ? framesBeforeReference_ : framesReceived;
  }
  consumedSinceStart_ += consumed;
  receivedSinceStart_ += framesReceived;
  const LONG fromReference = LONG(startFrame - streamReference_);
  if (referenceTaken_ && !driftKnown_ && fromReference >= -1) {
    // The period just before the first output packet's frame, or (when that
    // one never came) the first one after it.
    const ULONGLONG before = receivedSinceStart_ - (fromReference >= 0 ? framesReceived : 0);
    referenceDrift_ = LONGLONG(before) - LONGLONG(referencePosition_);
    driftKnown_ = true;
  }
  // Before the first output packet's frame the difference is what it is so far.
  if (drift) *drift = driftKnown_ ? referenceDrift_ : LONGLONG(receivedSinceStart_) - LONGLONG(consumedSinceStart_);
  lastPeriodFrame_ = startFrame;
  periodSeen_ = true;
  return consumed;
}

// Where a client placed in this period writes: the engine's capture position
// is (frames received - frames consumed) + the read index before this
// period's advance + this offset + the rate's capture offset. The read index
// before the advance is the ring position of this period's output packet, so
// the sum stands at
//   received + offset + capture offset - this period's consumed frames
// in the ring's own count. The placement puts the client's first frame at
//   received - referenceDrift + latency - one transfer + capture offset:
// the IN frames counted on the device's clock, turned into ring positions by
// the one fixed difference between the two at the first output packet. So
// every client's writes play at the same distance from the frames it
// captures, whatever the packet sizes of the period that placed it, the
// device clock's drift, or a restart: the frames in flight (latency), less
// the transfer this period completed, plus the capture offset.
ULONG UsbDeviceCore::PlacementOffset(ULONG framesConsumed, ULONG latency, LONGLONG drift) const {
  const LONGLONG perTransfer = isoEngine_.FramesPerTransfer();
  const LONGLONG offset = LONGLONG(latency) - perTransfer + LONGLONG(framesConsumed) - drift;
  return offset > 0 ? ULONG(offset) : 0;
}

void UsbDeviceCore::ApplyInputGain(PUCHAR buffer, ULONG frames, ULONG pipe) {
  if (inputGain_ == 1 || !buffer || pipe >= inputPipeCount_) return;
  const ULONG bytes = BytesPerSample(pipeFormats_[pipe]);
  const ULONG bits = bytes == 4 ? 32 : bytes == 3 ? 24 : 16;
  const ULONG samples = frames * pipeChannels_[pipe];
  for (ULONG s = 0; s < samples; ++s) {
    PUCHAR p = buffer + size_t(s) * bytes;
    LONG v = 0;
    if (bytes == 2) {
      int16_t x;
      std::memcpy(&x, p, 2);
      v = x;
    } else if (bytes == 3) {
      v = LONG(ULONG(p[0]) << 8 | ULONG(p[1]) << 16 | ULONG(p[2]) << 24) >> 8;
    } else {
      std::memcpy(&v, p, 4);
    }
    const LONG r = Saturate(LONGLONG(v) * inputGain_, bits);
    if (bytes == 2) {
      int16_t x = int16_t(r);
      std::memcpy(p, &x, 2);
    } else if (bytes == 3) {
      p[0] = UCHAR(r);
      p[1] = UCHAR(r >> 8);
      p[2] = UCHAR(r >> 16);
    } else {
      std::memcpy(p, &r, 4);
    }
  }
}

void UsbDeviceCore::FillOutputCallback(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset,
                                       PUCHAR buffer, ULONG, const USHORT*, ULONG) {
  auto* core = static_cast<UsbDeviceCore*>(context);
  if (!buffer || frames == 0) return;
  // The output block of the pipe whose channels begin at channelOffset.
  ULONG block = 0;
  for (ULONG i = 0; i < core->outputPipeCount_; ++i) {
    if (core->pipeOffsets_[core->inputPipeCount_ + i] == channelOffset) block = i;
  }
  const ULONG pipe = core->inputPipeCount_ + block;
  const size_t bytes = size_t(frames) * core->pipeChannels_[pipe] * BytesPerSample(core->pipeFormats_[pipe]);
  {
    CoreLock lock(&core->outputLock_);
    if (!core->referenceTaken_) {
      // The first output packet goes where the ring's read index will be
      // when its frame's period runs: the frames the periods so far moved
      // it, plus the periods still to come before this frame at this
      // packet's size (with no period yet, those come at no frames: the
      // ring starts with this packet). Every later packet follows the one
      // before it, and every period moves the read index by its packet's
      // frames, so the two stay in step from here on.
      ULONG pending = 0;
      if (core->periodSeen_) {
        const LONG between = LONG(startFrame - core->lastPeriodFrame_) - 1;
        pending = between > 0 ? ULONG(between) : 0;
        core->framesBeforeReference_ = frames;
      } else {
        core->framesBeforeReference_ = 0;
      }
      core->streamReference_ = startFrame;
      core->referencePosition_ = ULONG(core->consumedSinceStart_ + ULONGLONG(pending) * frames);
      core->referenceTaken_ = true;
    }
    const ULONG slot = startFrame % kOutFrameSlots;
    core->outStart_[slot] = startFrame;
    core->outFrames_[slot] = frames;
  }
  // The bytes are copied into the transfer buffer; a bounce record keeps
  // them up to date with what clients write later.
  ULONG bounce = StreamEngine::kNoRecord;
  PUCHAR address =
      core->engine_.ProvideOutputPacket(startFrame, frames, block, buffer, true, core->streamReference_,
                                        core->referencePosition_, &bounce);
  if (!address) {
    std::memset(buffer, 0, bytes);
  } else if (address != buffer) {
    std::memcpy(buffer, address, bytes);
  }
  CoreLock lock(&core->outputLock_);
  ULONG next = (core->outputTail_ + 1) % kCoreOutputRecords;
  if (next == core->outputHead_) {
    // Full: the oldest record goes.
    OutputRecord& old = core->output_[core->outputHead_];
    if (old.bounce != StreamEngine::kNoRecord) core->engine_.ReleaseOutputRecord(old.bounce);
    core->outputHead_ = (core->outputHead_ + 1) % kCoreOutputRecords;
  }
  core->output_[core->outputTail_] = OutputRecord{startFrame, buffer, frames, bounce};
  core->outputTail_ = next;
}

void UsbDeviceCore::TransferDoneCallback(PVOID context, ULONG startFrame, ULONG, ULONG, PUCHAR buffer) {
  auto* core = static_cast<UsbDeviceCore*>(context);
  CoreLock lock(&core->outputLock_);
  for (ULONG i = core->outputHead_; i != core->outputTail_; i = (i + 1) % kCoreOutputRecords) {
    OutputRecord& r = core->output_[i];
    if (r.startFrame != startFrame || r.buffer != buffer) continue;
    if (r.bounce != StreamEngine::kNoRecord) core->engine_.ReleaseOutputRecord(r.bounce);
    if (i == core->outputHead_) {
      core->outputHead_ = (core->outputHead_ + 1) % kCoreOutputRecords;
    } else {
      // Close up: the later records move down by one.
      ULONG j = i;
      for (ULONG k = (j + 1) % kCoreOutputRecords; k != core->outputTail_; k = (k + 1) % kCoreOutputRecords) {
        core->output_[j] = core->output_[k];
        j = k;
      }
      core->outputTail_ = j;
    }
    return;
  }
}

void UsbDeviceCore::CorePeriodCallback(PVOID context, ULONG startFrame, ULONG frames, ULONG channelOffset,
                                       PUCHAR inputBuffer, ULONG errorBits, ULONG, ULONG latency) {
  auto* core = static_cast<UsbDeviceCore*>(context);
  core->restartCountdown_ -= LONG(frames);
  ULONG status = errorBits;
  if (core->firstPeriodPending_) {
    core->firstPeriodPending_ = false;
    status |= kStatusRestart;
  }
  const ULONG pipe = core->InputPipeOfOffset(channelOffset);
  core->ApplyInputGain(inputBuffer, frames, pipe);

  const ULONG pipes = core->inputPipeCount_ + core->outputPipeCount_;
  BYTE* buffers[kCoreMaxPipes] = {};
  ULONG gathered = 0;
  {
    CoreLock lock(&core->gatherLock_);
    GatherRecord* record = nullptr;
    for (GatherRecord& g : core->gather_) {
      if (g.used && g.startFrame == startFrame) record = &g;
    }
    if (!record) {
      record = &core->gather_[core->nextGather_];
      core->nextGather_ = (core->nextGather_ + 1) % kCoreGatherRecords;
      record->used = true;
      record->startFrame = startFrame;
      record->count = 0;
      record->statusBits = 0;
      record->frames = frames;
    }
    if (record->buffers && pipe < pipes) record->buffers[pipe] = inputBuffer;
    ++record->count;
    record->statusBits |= status;
    if (record->count < (core->inputPipeCount_ ? core->inputPipeCount_ : 1)) return;
    gathered = record->statusBits;
    for (ULONG i = 0; i < pipes && record->buffers; ++i) buffers[i] = record->buffers[i];
    if (!record->buffers) buffers[0] = inputBuffer;
    record->used = false;
    record->count = 0;
  }
  // Frames received: the IN transfer's; frames consumed: those of the OUT
  // transfer of the same start frame (the received count when none is known).
  LONGLONG drift = 0;
  ULONG consumed = core->TakePeriodConsumption(startFrame, frames, &drift);
  core->engine_.RunPeriod(startFrame, buffers, frames, gathered, consumed, core->PlacementOffset(consumed, latency, drift));
}

void UsbDeviceCore::CoreStreamStopCallback(PVOID context) {
  static_cast<UsbDeviceCore*>(context)->RestartAudio(kRestartAfterError, FALSE);
}

// ---------------------------------------------------------------------------
// Clock, configuration and the model's helpers

ULONG UsbDeviceCore::GetSampleRate() {
  if (streaming_ && owner_ && owner_->IsExternalClock()) {
    ULONG rate = 0;
    BOOLEAN valid = FALSE;
    if (NT_SUCCESS(QueryDeviceClock(&rate, &valid)) && valid) return rate;
  }
  return engine_.CurrentRate();
}

NTSTATUS UsbDeviceCore::QueryDeviceClock(ULONG* rate, BOOLEAN* valid) {
  const UCHAR source = transport_.ClockSourceId();
  if (!source) return STATUS_NOT_SUPPORTED;
  UCHAR bytes[4] = {};
  ULONG length = sizeof(bytes);
  NTSTATUS status = transport_.ClassRequest(TRUE, 0x01, 0x0100, USHORT(source) << 8, bytes, &length);
  if (!NT_SUCCESS(status)) return status;
  if (length < 4) return STATUS_UNSUCCESSFUL;
  UCHAR validity = 0;
  ULONG validLength = 1;
  status = transport_.ClassRequest(TRUE, 0x01, 0x0200, USHORT(source) << 8, &validity, &validLength);
  if (!NT_SUCCESS(status)) return status;
  if (rate) *rate = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
  if (valid) *valid = validLength >= 1 && validity != 0;
  return STATUS_SUCCESS;
}

void UsbDeviceCore::LoadDeviceSetting(ULONG value) {
  deviceSetting_ = value;
  settingLoaded_ = TRUE;
}

StreamConfiguration UsbDeviceCore::CurrentStreamConfiguration() { return streamConfig_; }

UCHAR UsbDeviceCore::ReadSwitch() {
  CoreLock lock(&switchLock_);
  return switch_;
}

bool UsbDeviceCore::StoreSwitch(ULONG value) {
  CoreLock lock(&switchLock_);
  const UCHAR v = UCHAR(value);
  const bool changed = v != switch_;
  switch_ = v;
  return changed && !switchHold_;
}
