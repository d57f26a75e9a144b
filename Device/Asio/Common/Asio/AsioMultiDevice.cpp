// The ASIO driver object: construction over the devices found, the ASIO
// methods, the future() selectors, the device parameters sent through the
// client library, and the reset thread.
#include "AsioMultiDevice.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ObjectBase/ParamValues.h"

// An ASIO host passes one GUID both as the class to create and as the interface to query, so this
// value has to match the GUID in kDriverKey.
KR_DEFINE_GUID(IID_AsioDriver, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

namespace Vantor {

using namespace DriverControl;

namespace {
// sizeof counts the terminator, so the memcpy in init() brings it along; the text must stay within
// errorText_'s 128 bytes.
constexpr char kNoHardware[] = "No hardware found or already in use!";
// Also what InputMonitor() sends for both sides when monitoring is switched off, so "off" and
// "silent" are the same value to the device.
constexpr double kGainFloor = -200.0;

// 20 x log10(x), floored (a zero or negative ratio is silence).
double Decibels(double ratio) {
  // Written as a negated comparison so that a NaN lands here too, not only zero and negative
  // ratios. For scale, a ratio of 1 gives 0 dB and 0.5 gives about -6.02 dB.
  if (!(ratio > 0)) return kGainFloor;
  double db = 20.0 * std::log10(ratio);
  return db < kGainFloor ? kGainFloor : db;
}

// The block 'PT01' hands out pointers into: kept for the process.
DeviceInfoBlock g_detailsBlock{};
}  // namespace

// Construction can fail without throwing: the outcome is kept in constructed_, and init() turns it
// into the answer the host sees. The object stays valid either way and is released as usual.
AsioMultiDevice::AsioMultiDevice(IUnknown* outer) : ComObjectBase(outer) {
  InitializeCriticalSection(&lock_);
  InitializeCriticalSection(&streamLock_);
  // Until createBuffers() fills the lists, entry i stands for channel i. SetInputMonitorGains()
  // reads its channel through these entries, so monitoring addresses the right input even before
  // any buffers exist.
  for (int i = 0; i < kMaxChannels; ++i) {
    inputBuffers_[i].channel = i;
    outputBuffers_[i].channel = i;
  }
  directProcessing_ = true;
  char library[kPathSize];
  bool haveLibrary = GetClientLibraryPath(library, sizeof library);
  // Each slot gets its own binding before any device is opened. The allocation may yield null,
  // which is why the senders test client before they use it.
  for (DeviceSlot& slot : slots_)
    slot.client.reset(new (std::nothrow) ZQ::DeviceControlClientInterface(haveLibrary ? library : nullptr));
  // The order counts and the chain stops at the first failure: without an open device no reset
  // thread is started, and readiness is checked last.
  constructed_ = OpenDevices() && StartResetThread() && CheckDevicesReady();
  if (!constructed_) CloseAllDevices();
}

// Teardown runs from the users of the devices down to what they rely on: parameters are switched
// off while the clients still exist, the stream stops before its buffers go, and the critical
// sections are deleted last.
AsioMultiDevice::~AsioMultiDevice() {
  // Setting the flag under lock_ waits for a thread already inside the section; whoever enters
  // afterwards finds the flag set.
  EnterCriticalSection(&lock_);
  InterlockedExchange(&destroying_, 1);
  LeaveCriticalSection(&lock_);
  // When construction failed the constructor has already closed the devices, so there is no stream
  // or parameter to undo.
  if (constructed_) {
    // Sent at once and not queued, because the work queue is stopped a few steps further down.
    PostParam241(false, true);
    SetMonitorParam(false);
    stop();
    disposeBuffers();
    CloseAllDevices();
  }
  // Queued Param241Work items hold a plain pointer to this object and use the clients, so the
  // queue has to stop before the clients are reset.
  workQueue_.Stop();
  // Each binding ends its library's connections before it unloads it, so
  // no notice runs once they are gone.
  for (int s = kMaxDevices - 1; s >= 0; --s) slots_[s].client.reset();
  FreeCreatedBuffers();
  DeleteCriticalSection(&streamLock_);
  DeleteCriticalSection(&lock_);
}

// Answers the driver's own GUID and leaves the rest to the base class, including a null ppv.
HRESULT AsioMultiDevice::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv && IsEqualGUID(riid, IID_AsioDriver)) {
    *ppv = static_cast<IASIO*>(this);
    // Counted through IASIO, whose AddRef forwards to the outer unknown, so an aggregated object
    // keeps a single reference count.
    static_cast<IASIO*>(this)->AddRef();
    return S_OK;
  }
  return ComObjectBase::NonDelegatingQueryInterface(riid, ppv);
}

// The slot number is checked before it is used as an index. The queries that need the master's
// hardware ask this first and answer ASE_HWMalfunction when it is false.
bool AsioMultiDevice::MasterOpen() const {
  return ValidSlot(clockMaster_) && slots_[clockMaster_].handle.IsOpen();
}

// ---------------------------------------------------------------------------
// Identity and state

ASIOBool AsioMultiDevice::init(void* sysHandle) {
  (void)sysHandle;
  // Set before the construction check, so that getErrorMessage() has a text ready when init()
  // returns ASIOFalse.
  std::memcpy(errorText_, kNoHardware, sizeof kNoHardware);
  if (!constructed_) return ASIOFalse;
  initialised_ = false;
  running_ = false;
  timeInfoMode_ = false;
  // A starting value only: createBuffers() replaces it with the size the host chooses.
  bufferSize_ = largestBufferSize_;
  initialised_ = true;
  return ASIOTrue;
}

void AsioMultiDevice::getDriverName(char* name) {
  if (name) GetDriverNameText(name, 32);
}

// Answers 0 when the master does not reply, since this method has no error code to return.
ASIOLong AsioMultiDevice::getDriverVersion() {
  DriverVersionRecord version{};
  if (!KsGetVersion(clockMaster_, &version)) return 0;
  return static_cast<ASIOLong>(version.Version);
}

void AsioMultiDevice::getErrorMessage(char* text) {
  if (!text) return;
  // The host's buffer holds 124 bytes.
  size_t n = strnlen(errorText_, 123);
  // At most 123 characters are copied, so the terminator lands at index 123 at the latest, the
  // last of the host's 124 bytes.
  std::memcpy(text, errorText_, n);
  text[n] = 0;
}

ASIOError AsioMultiDevice::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
  if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
  *numInputChannels = totalInputs_;
  *numOutputChannels = totalOutputs_;
  return ASE_OK;
}

// Besides answering the host, this records what it was told, which CheckLatencies() later compares
// with the driver's current values.
ASIOError AsioMultiDevice::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
  if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
  if (!MasterOpen()) return ASE_HWMalfunction;
  StreamLatencies latencies{};
  if (!KsGetLatencies(clockMaster_, &latencies)) return ASE_HWMalfunction;
  *inputLatency = static_cast<ASIOLong>(latencies.Input);
  *outputLatency = static_cast<ASIOLong>(latencies.Output);
  answeredInput_ = *inputLatency;
  answeredOutput_ = *outputLatency;
  // Set after both values: a thread that sees the flag true also sees the latencies that belong to
  // it.
  latenciesAnswered_ = true;
  return ASE_OK;
}

void AsioMultiDevice::CheckLatencies() {
  // A host that never asked for latencies holds no stale answer, so it is not notified.
  if (!latenciesAnswered_ || !MasterOpen()) return;
  StreamLatencies latencies{};
  if (!KsGetLatencies(clockMaster_, &latencies)) return;
  const auto in = static_cast<ASIOLong>(latencies.Input), out = static_cast<ASIOLong>(latencies.Output);
  // When the input differs, && skips the second exchange, so the new output value is not stored
  // here. The assignment after this line makes up for it; without it the next check could report
  // the same change again.
  if (answeredInput_.exchange(in) == in && answeredOutput_.exchange(out) == out) return;
  answeredOutput_ = out;
  // Copied once so that the null test and the call use the same pointer.
  ASIOCallbacks* callbacks = callbacks_;
  if (callbacks && callbacks->asioMessage) callbacks->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
}

// The master alone answers for the group; createBuffers() then requires each active device to take
// the chosen size.
ASIOError AsioMultiDevice::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                         ASIOLong* granularity) {
  if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
  if (!MasterOpen()) return ASE_HWMalfunction;
  BufferSizes sizes{};
  if (!KsGetBufferSizes(clockMaster_, &sizes)) return ASE_HWMalfunction;
  *minSize = static_cast<ASIOLong>(sizes.Minimum);
  *maxSize = static_cast<ASIOLong>(sizes.Maximum);
  *preferredSize = static_cast<ASIOLong>(sizes.Preferred);
  *granularity = static_cast<ASIOLong>(sizes.Granularity);
  return ASE_OK;
}

// ---------------------------------------------------------------------------
// Sample rate and clock

ASIOError AsioMultiDevice::canSampleRate(ASIOSampleRate sampleRate) {
  // The range is tested before the cast, because converting a double outside ULONG's range is
  // undefined. The negated form refuses NaN as well. Fractions are dropped: 44100.5 is asked for
  // as 44100.
  if (!(sampleRate >= 0 && sampleRate < 4294967296.0)) return ASE_NoClock;
  ULONG rate = static_cast<ULONG>(sampleRate);
  // One refusal is enough to refuse the rate for the whole group, and with no active device at all
  // the answer is ASE_NoClock instead of an empty success.
  bool anyActive = false;
  for (int i = 0; i < devicesFound_; ++i) {
    if (!slots_[i].active) continue;
    anyActive = true;
    if (!KsCanSampleRate(i, rate)) return ASE_NoClock;
  }
  return anyActive ? ASE_OK : ASE_NoClock;
}

// The rate takes two requests: the header names the current index, then the entry at that index
// gives the rate. Equal change counters show that both came from the same state of the list.
ASIOError AsioMultiDevice::getSampleRate(ASIOSampleRate* sampleRate) {
  if (!sampleRate) return ASE_InvalidParameter;
  if (!MasterOpen()) return ASE_HWMalfunction;
  RateListHeader header{1, 0, 0, 0};
  RateListEntry entry{};
  if (!KsGetRateList(clockMaster_, &header) || !KsGetRateListEntry(clockMaster_, header.CurrentIndex, &entry))
    return ASE_NoClock;
  if (entry.ChangeCounter != header.ChangeCounter) {
    // The list changed in between: ask for the pair again.
    if (!KsGetRateList(clockMaster_, &header) || !KsGetRateListEntry(clockMaster_, header.CurrentIndex, &entry))
      return ASE_NoClock;
  }
  *sampleRate = static_cast<double>(entry.Rate);
  return ASE_OK;
}

// Moves all active devices to one rate, with the master stopped meanwhile. Each device is asked
// beforehand whether it can take the rate, so a refusal there leaves the stream untouched.
ASIOError AsioMultiDevice::setSampleRate(ASIOSampleRate sampleRate) {
  if (canSampleRate(sampleRate) != ASE_OK) return ASE_NoClock;
  if (!MasterOpen()) return ASE_HWMalfunction;
  ULONG rate = static_cast<ULONG>(sampleRate);
  KsStop(clockMaster_);
  ASIOError result = ASE_NoClock;
  int switched = 0;
  for (int i = 0; i < devicesFound_; ++i) {
    if (!slots_[i].active) continue;
    if (!KsSetSampleRate(i, rate)) {
      result = ASE_NoClock;
      break;
    }
    // One past the last slot that accepted, the bound for going back. If slots 0 and 1 accept and
    // slot 2 refuses, switched is 2 and only slots 0 and 1 are set again.
    switched = i + 1;
    result = ASE_OK;
  }
  // sampleRate_ is 0 until a rate is known, and then there is nothing to go back to.
  if (result != ASE_OK && sampleRate_ > 0) {
    // Put the devices already switched back to the rate kept.
    for (int i = 0; i < switched; ++i)
      if (slots_[i].active) KsSetSampleRate(i, static_cast<ULONG>(sampleRate_));
  }
  // Comes before the error return so that a running stream resumes after a failed change too.
  if (running_) KsStart(clockMaster_);
  if (result != ASE_OK) return result;
  // Added to the flags already there, so the validity bits set by createBuffers() are kept.
  asioTime_.timeInfo.flags |= kSampleRateChanged;
  sampleRate_ = sampleRate;
  asioTime_.timeInfo.sampleRate = sampleRate;
  if (callbacks_ && callbacks_->sampleRateDidChange) callbacks_->sampleRateDidChange(sampleRate);
  // The packets, and with them the latencies, follow the rate.
  CheckLatencies();
  return ASE_OK;
}

ASIOError AsioMultiDevice::getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) {
  if (!clocks || !numSources) return ASE_InvalidParameter;
  // numSources is read as the room in the host's array and later overwritten with the number of
  // entries filled, so it has to be saved first.
  ASIOLong capacity = *numSources;
  if (capacity < 0) capacity = 0;
  if (!KsGetClockSources(clockMaster_, &clockSources_)) {
    if (capacity < 1) {
      *numSources = 0;
      return ASE_OK;
    }
    // With no list from the driver the host still gets one current source, tied to no channel or
    // group (-1), whose name sends the user to the control panel.
    clocks[0] = ASIOClockSource{0, -1, -1, ASIOTrue, {}};
    std::strcpy(clocks[0].name, "See Control Panel");
    *numSources = 1;
    return ASE_OK;
  }
  // Count comes from the driver, so it is limited to the array's size before it bounds a loop.
  ULONG count = clockSources_.Count < kMaxClockSources ? clockSources_.Count : kMaxClockSources;
  // Looks through the whole list, not just the part that fits the host's array, so currentClock_
  // is found even if the host asks for fewer entries. It holds the position in the list, not the
  // entry's Index.
  for (ULONG i = 0; i < count; ++i)
    if (clockSources_.Entries[i].IsCurrent) currentClock_ = static_cast<int>(i);
  ASIOLong copied = 0;
  for (ULONG i = 0; i < count && copied < capacity; ++i, ++copied) {
    const ClockSourceEntry& e = clockSources_.Entries[i];
    ASIOClockSource& c = clocks[i];
    c.index = static_cast<ASIOLong>(e.Index);
    c.associatedChannel = static_cast<ASIOLong>(e.AssociatedChannel);
    c.associatedGroup = static_cast<ASIOLong>(e.AssociatedGroup);
    c.isCurrentSource = e.IsCurrent ? ASIOTrue : ASIOFalse;
    // The driver's name may fill its field without a terminator, so one byte is left free and set
    // to zero.
    std::memcpy(c.name, e.Name, sizeof c.name - 1);
    c.name[sizeof c.name - 1] = 0;
  }
  *numSources = copied;
  return ASE_OK;
}

// The reference is checked against the list kept in clockSources_, which getClockSources()
// refreshes. The negative test comes first, since the cast would turn -1 into a very large number.
ASIOError AsioMultiDevice::setClockSource(ASIOLong reference) {
  if (reference < 0 || static_cast<ULONG>(reference) >= clockSources_.Count) return ASE_NotPresent;
  bool ok = KsSetClockSource(clockMaster_, static_cast<ULONG>(reference));
  // Reference 0 is accepted even if the driver refuses it; currentClock_ then keeps its earlier
  // value.
  if (!ok && reference != 0) return ASE_NotPresent;
  asioTime_.timeInfo.flags |= kClockSourceChanged;
  if (ok) currentClock_ = reference;
  return ASE_OK;
}

// ---------------------------------------------------------------------------
// Channels and buffers

ASIOError AsioMultiDevice::getChannelInfo(ASIOChannelInfo* info) {
  if (!info) return ASE_InvalidParameter;
  bool input = info->isInput != ASIOFalse;
  LONG total = input ? totalInputs_ : totalOutputs_;
  if (info->channel < 0 || info->channel >= total) return ASE_InvalidParameter;
  info->type = ASIOSTInt32LSB;
  info->channelGroup = 0;
  const CreatedBuffer* list = input ? inputBuffers_ : outputBuffers_;
  int count = input ? inputBufferCount_ : outputBufferCount_;
  // A channel is active when createBuffers() has an entry for it in that direction, so this turns
  // false again after disposeBuffers().
  info->isActive = ASIOFalse;
  for (int i = 0; i < count; ++i)
    if (list[i].channel == info->channel) info->isActive = ASIOTrue;
  ULONG group = 0;
  bool ok = input ? KsGetInputChannelInfo(info->channel, info->name, &group)
                  : KsGetOutputChannelInfo(info->channel, info->name, &group);
  // A failed name request is not an error for the host: it still gets type and activity, with
  // group 0.
  if (ok) info->channelGroup = static_cast<ASIOLong>(group);
  return ASE_OK;
}

// Walks the full arrays and not just the counted entries, and clears each pointer, so a second
// call does nothing. The channel numbers are left alone. The driver must have released the blocks
// first.
void AsioMultiDevice::FreeCreatedBuffers() {
  for (CreatedBuffer& b : inputBuffers_) {
    if (b.block) VirtualFree(b.block, 0, MEM_RELEASE);
    b.block = nullptr;
  }
  for (CreatedBuffer& b : outputBuffers_) {
    if (b.block) VirtualFree(b.block, 0, MEM_RELEASE);
    b.block = nullptr;
  }
  inputBufferCount_ = outputBufferCount_ = 0;
}

// Works in stages: set and confirm the size on each active device, allocate one block per channel,
// ask the host about time info, then hand each device the pointers to its own channels. A failure
// after allocation frees the blocks again.
ASIOError AsioMultiDevice::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                                         ASIOCallbacks* callbacks) {
  if ((!bufferInfos && numChannels != 0) || numChannels < 0 || bufferSize <= 0) return ASE_InvalidParameter;
  // Blocks of an earlier call are released from the driver before they go.
  if (inputBufferCount_ || outputBufferCount_) disposeBuffers();

  callbacks_ = callbacks;
  inputBufferCount_ = outputBufferCount_ = 0;
  bufferSize_ = static_cast<ULONG>(bufferSize);
  for (int i = 0; i < devicesFound_; ++i)
    if (slots_[i].active && !KsSetBufferSize(i, bufferSize_)) return ASE_InvalidParameter;
  for (int i = 0; i < devicesFound_; ++i) {
    ULONG frames = 0;
    // Read back because one bufferSize_ fixes where the second half of each block starts; a device
    // that accepted the request but runs at another size would write to the wrong place.
    if (slots_[i].active && (!KsGetBufferSize(i, &frames) || frames != bufferSize_)) return ASE_InvalidParameter;
  }

  bool outOfMemory = false;
  for (ASIOLong n = 0; n < numChannels; ++n) {
    ASIOBufferInfo& info = bufferInfos[n];
    bool input = info.isInput != ASIOFalse;
    LONG total = input ? totalInputs_ : totalOutputs_;
    CreatedBuffer* list = input ? inputBuffers_ : outputBuffers_;
    // A reference to the member, so each entry is counted as soon as it is taken.
    int& count = input ? inputBufferCount_ : outputBufferCount_;
    bool duplicate = false;
    for (int i = 0; i < count; ++i) duplicate = duplicate || list[i].channel == info.channelNum;
    // Checked before the entry is taken: the number later indexes the channel map, and a duplicate
    // would replace the first block's pointers in the driver's record, leaving that block
    // unserved.
    if (info.channelNum < 0 || info.channelNum >= total || count >= total || duplicate) {
      FreeCreatedBuffers();
      return ASE_InvalidParameter;
    }
    CreatedBuffer& b = list[count++];
    b.channel = info.channelNum;
    // Whole pages, zeroed: the driver maps the halves by their pages.
    b.block = static_cast<int32_t*>(VirtualAlloc(nullptr, 2 * static_cast<size_t>(bufferSize_) * sizeof(int32_t),
                                                 MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    info.buffers[0] = b.block;
    // Both halves lie in one block. With 512 frames it has 2 x 512 x 4 = 4096 bytes, and the
    // second half starts 512 samples, or 2048 bytes, in. A null block gets no offset added.
    info.buffers[1] = b.block ? b.block + bufferSize_ : nullptr;
    if (!b.block) outOfMemory = true;
  }
  if (outOfMemory) {
    FreeCreatedBuffers();
    return ASE_NoMemory;
  }

  // The host decides here which callback form it gets, and the answer holds until the next
  // createBuffers() or init(). A missing callback table or asioMessage counts as no.
  timeInfoMode_ = callbacks_ && callbacks_->asioMessage &&
                  callbacks_->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
  if (timeInfoMode_) {
    asioTime_ = ASIOTime{};
    asioTime_.timeInfo.speed = 1.0;
    asioTime_.timeInfo.sampleRate = sampleRate_;
    asioTime_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    asioTime_.timeCode.speed = 1.0;
    asioTime_.timeCode.flags = kTcValid | kTcRunning;
  }

  bool registered = true;
  for (int s = 0; s < devicesFound_; ++s) {
    if (!slots_[s].active) continue;
    ClientBufferRecord inputs{};
    ClientBufferRecord outputs{};
    // In bytes, four for each 32-bit sample: 512 frames give 2048.
    inputs.HalfLength = outputs.HalfLength = 4 * bufferSize_;
    for (int i = 0; i < inputBufferCount_; ++i) {
      // The map turns the host's channel number, which runs over all devices, into a slot and a
      // channel on that device. Entries of other slots are skipped and get their turn in that
      // slot's pass; channels without a buffer stay zero in the record.
      const ChannelMapEntry& e = inputMap_[inputBuffers_[i].channel];
      if (e.slot != s || e.channel >= kBufferRecordChannels) continue;
      inputs.Buffers[e.channel][0] = reinterpret_cast<ULONG_PTR>(inputBuffers_[i].block);
      inputs.Buffers[e.channel][1] = reinterpret_cast<ULONG_PTR>(inputBuffers_[i].block + bufferSize_);
    }
    for (int i = 0; i < outputBufferCount_; ++i) {
      const ChannelMapEntry& e = outputMap_[outputBuffers_[i].channel];
      if (e.slot != s || e.channel >= kBufferRecordChannels) continue;
      outputs.Buffers[e.channel][0] = reinterpret_cast<ULONG_PTR>(outputBuffers_[i].block);
      outputs.Buffers[e.channel][1] = reinterpret_cast<ULONG_PTR>(outputBuffers_[i].block + bufferSize_);
    }
    // Both requests are made even if the first fails, and the remaining slots are still served;
    // one failure anywhere then undoes the registration on all of them.
    bool in = KsSetInputBuffers(s, &inputs);
    bool out = KsSetOutputBuffers(s, &outputs);
    registered = registered && in && out;
  }
  if (!registered) {
    // The driver must not keep writing into blocks that are about to go.
    for (int s = 0; s < devicesFound_; ++s) {
      if (!slots_[s].active) continue;
      KsReleaseInputBuffers(s);
      KsReleaseOutputBuffers(s);
    }
    FreeCreatedBuffers();
    return ASE_HWMalfunction;
  }
  return ASE_OK;
}

// The order is fixed: stop the stream, make each driver let go of the blocks, then free them.
// Freed earlier, the memory could still be written to. A critical section may be entered again by
// its owner, so stop() can take streamLock_ itself.
ASIOError AsioMultiDevice::disposeBuffers() {
  EnterCriticalSection(&streamLock_);
  stop();
  for (int s = 0; s < devicesFound_; ++s) {
    if (!slots_[s].active) continue;
    KsReleaseInputBuffers(s);
    KsReleaseOutputBuffers(s);
  }
  FreeCreatedBuffers();
  LeaveCriticalSection(&streamLock_);
  return ASE_OK;
}

// ---------------------------------------------------------------------------
// Control panel

ASIOError AsioMultiDevice::controlPanel() {
  // The panel's window class serves as its single-instance mark: a panel already open is brought
  // to the front and no second one is started.
  if (HWND window = FindWindowA(kControlPanelClass, nullptr)) {
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    return ASE_OK;
  }
  char path[kPathSize];
  if (!GetControlPanelPath(path, sizeof path)) return ASE_OK;
  // Started by its path alone: nothing of it is parsed as a command line.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Without this flag Windows ignores wShowWindow.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    // Closing the handles does not end the panel; it only avoids leaking them in the host's
    // process.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  return ASE_OK;
}

// ---------------------------------------------------------------------------
// future()

ASIOError AsioMultiDevice::future(ASIOLong selector, void* opt) {
  // Selectors handled in this first switch leave vendor mode as it is; anything else drops through
  // to the second one. Success is ASE_SUCCESS here, the value ASIO defines for future(), and not
  // ASE_OK.
  switch (selector) {
    case kAsioEnableTimeCodeRead:
      timeCodeRead_ = true;
      return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
      timeCodeRead_ = false;
      return ASE_SUCCESS;
    case kAsioSetInputMonitor:
      return InputMonitor(static_cast<const ASIOInputMonitor*>(opt));
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
      return ASE_SUCCESS;
    // FourCC puts the first character in the highest byte, so this one is 0x44673031. The count is
    // read and cleared in one step, so a report arriving meanwhile is counted in the next answer
    // and not lost.
    case FourCC('D', 'g', '0', '1'):
      if (!opt) return ASE_InvalidParameter;
      *static_cast<int32_t*>(opt) = refusedReports_.exchange(0);
      return ASE_SUCCESS;
    case FourCC('D', 'g', '0', '2'): {
      if (!opt) return ASE_InvalidParameter;
      // Fills four 32-bit words, so opt must have room for 16 bytes: the rate kept, the driver's
      // rate (or the kept one if it does not answer), the current clock, and a flag that is 0 only
      // for clock status 0 or 2.
      int32_t* out = static_cast<int32_t*>(opt);
      ULONG rate = 0;
      ULONG status = 0;
      out[0] = static_cast<int32_t>(sampleRate_);
      out[1] = KsGetSampleRate(clockMaster_, &rate) ? static_cast<int32_t>(rate) : static_cast<int32_t>(sampleRate_);
      out[2] = currentClock_;
      out[3] = KsGetClockStatus(clockMaster_, &status) ? (status != 0 && status != 2) : 1;
      return ASE_SUCCESS;
    }
    case FourCC('D', 'g', '0', '3'):
      livePosition_ = true;
      return ASE_SUCCESS;
    default:
      break;
  }

  // The vendor selectors switch vendor mode on.
  switch (selector) {
    case FourCC('G', 'd', '0', '1'): {
      // Set before opt is checked, here and in the cases below, so even a refused call switches
      // vendor mode on.
      vendorMode_ = true;
      if (!opt) return ASE_InvalidParameter;
      struct Gains {
        int32_t input;
        uint16_t g2;
        uint16_t g1;
      } gains;
      // Copied out and not read through a cast pointer, so opt needs no particular alignment.
      std::memcpy(&gains, opt, sizeof gains);
      // 8192 stands for unity: g1 = 8192 gives 0 dB and 4096 about -6.02 dB. Note that g2 comes
      // before g1 in the record, while g1 is passed first.
      SetInputMonitorGains(Decibels(gains.g1 / 8192.0), Decibels(gains.g2 / 8192.0), gains.input);
      return ASE_SUCCESS;
    }
    case FourCC('G', 'd', '0', '2'):
      vendorMode_ = true;
      if (!opt) return ASE_InvalidParameter;
      // Queued, so the host's call does not wait for the client library; InputMonitor() sends the
      // same parameter at once.
      PostParam241(*static_cast<int32_t*>(opt) != 0, false);
      return ASE_SUCCESS;
    case FourCC('P', 'T', '0', '1'):
      vendorMode_ = true;
      return DeviceDetailsSelector(opt);
    case FourCC('P', 'T', '0', '2'):
      vendorMode_ = true;
      return ASE_SUCCESS;
    case FourCC('P', 'T', '0', '3'):
    case FourCC('P', 'T', '0', '4'):
    case FourCC('P', 'T', '0', '7'):
      vendorMode_ = true;
      return ASE_InvalidParameter;
    case FourCC('P', 'T', '0', '5'):
      vendorMode_ = true;
      if (!opt) return ASE_InvalidParameter;
      pt05Value_ = *static_cast<int32_t*>(opt);
      return ASE_SUCCESS;
    case FourCC('P', 'T', '0', '6'):
      vendorMode_ = true;
      if (!opt) return ASE_InvalidParameter;
      *static_cast<int32_t*>(opt) = pt05Value_;
      return ASE_SUCCESS;
    case FourCC('P', 'T', '0', '8'):
      vendorMode_ = true;
      return ChannelNameSelector(opt);
    case FourCC('P', 'T', '0', '9'):
      vendorMode_ = true;
      if (!opt) return ASE_InvalidParameter;
      SetMonitorParam(*static_cast<int32_t*>(opt) != 0);
      return ASE_SUCCESS;
    default:
      return ASE_NotPresent;
  }
}

ASIOError AsioMultiDevice::DeviceDetailsSelector(void* opt) {
  if (!opt) return ASE_InvalidParameter;
  auto* request = static_cast<DeviceDetailsRequest*>(opt);
  // Refills the shared block. The reply's name and kind pointers lead into it, so they stay valid
  // after the call but show whatever the latest request brought.
  if (!KsGetDeviceInfo(clockMaster_, &g_detailsBlock)) return ASE_NotPresent;
  // Written before the buffer is checked, so a caller without a buffer still learns this value.
  request->version = g_detailsBlock.One;  // word 3
  if (!request->buffer) return ASE_InvalidParameter;
  if (request->capacity < sizeof(DeviceDetails)) return ASE_NoMemory;
  DeviceDetails details{};
  details.word3 = g_detailsBlock.One;
  details.word4 = g_detailsBlock.ModelValue16;
  details.productName = g_detailsBlock.ProductName;
  details.inputKinds = g_detailsBlock.InputKinds;
  details.outputKinds = g_detailsBlock.OutputKinds;
  details.word340 = g_detailsBlock.ModelValue340;
  std::memcpy(request->buffer, &details, sizeof details);
  return ASE_SUCCESS;
}

// Can be used in two steps: a call with a null buffer, or one too small, stores the needed size in
// capacity and returns ASE_NoMemory; a second call then fetches the name. The size includes the
// terminator, so a name of 4 characters needs 5.
ASIOError AsioMultiDevice::ChannelNameSelector(void* opt) {
  if (!opt) return ASE_InvalidParameter;
  auto* request = static_cast<ChannelNameRequest*>(opt);
  ASIOChannelInfo info{};
  info.channel = request->channel;
  info.isInput = request->isInput ? ASIOTrue : ASIOFalse;
  if (getChannelInfo(&info) != ASE_OK) return ASE_InvalidParameter;
  uint32_t length = static_cast<uint32_t>(strnlen(info.name, sizeof info.name - 1));
  if (request->buffer && request->capacity >= length + 1) {
    std::memcpy(request->buffer, info.name, length + 1);
    return ASE_SUCCESS;
  }
  // A buffer given with a capacity of 0 is refused as a mistake, and capacity is left as it was.
  if (request->buffer && request->capacity == 0) return ASE_InvalidParameter;
  request->capacity = length + 1;
  return ASE_NoMemory;
}

// ---------------------------------------------------------------------------
// Device parameters

void AsioMultiDevice::SendParam(int32_t id, const ZQ::Variant& value) {
  ZQ::ParamDescriptor descriptor(id);
  for (int s = 0; s < devicesFound_; ++s)
    if (slots_[s].client) slots_[s].client->SetParamValue(&slots_[s].id, &descriptor, &value);
}

void AsioMultiDevice::SetMonitorParam(bool on) {
  // Repeats are dropped. monitorSent_ starts false, so switching off what was never on sends
  // nothing, as in the destructor.
  if (on == monitorSent_) return;
  SendParam(kParamMonitor, ZQ::Variant(on));
  monitorSent_ = on;
}

void AsioMultiDevice::SetParam241(bool on) {
  SendParam(kParam241, ZQ::Variant(on));
  param241Sent_ = on;
}

// Plain function for the work queue: context carries the object, and the first number carries the
// switch as 0 or 1.
void AsioMultiDevice::Param241Work(void* context, uint64_t on, uint64_t, uint64_t) {
  static_cast<AsioMultiDevice*>(context)->SetParam241(on != 0);
}

void AsioMultiDevice::PostParam241(bool on, bool now) {
  // Compared with the value last asked for: a queued send not yet run
  // counts, so true then false never leaves the devices at true.
  if (on == param241Requested_.exchange(on)) return;
  if (now)
    SetParam241(on);
  else
    workQueue_.Post(Param241Work, this, on ? 1 : 0);
}

// The index picks an entry of inputBuffers_, whose channel the map then leads to a device. Only
// that device gets the record, with the channel number as the device counts it. An index, channel
// or slot out of range ends the call quietly.
void AsioMultiDevice::SetInputMonitorGains(double first, double second, int index) {
  if (index < 0 || index >= totalInputs_) return;
  int channel = inputBuffers_[index].channel;
  if (channel < 0 || channel >= totalInputs_) return;
  const ChannelMapEntry& entry = inputMap_[channel];
  if (!ValidSlot(entry.slot) || !slots_[entry.slot].client) return;
  InputMonitorGains record{first, second, static_cast<int32_t>(entry.channel)};
  ZQ::Variant value;
  value.SetReference(&record, sizeof record);
  ZQ::ParamDescriptor descriptor(kParamInputMonitorGains);
  slots_[entry.slot].client->SetParamValue(&slots_[entry.slot].id, &descriptor, &value);
}

ASIOError AsioMultiDevice::InputMonitor(const ASIOInputMonitor* monitor) {
  if (!monitor) return ASE_InvalidParameter;
  // -1 means all inputs; any other number has to name an existing one.
  if (monitor->input != -1 && (monitor->input < 0 || monitor->input >= totalInputs_)) return ASE_InvalidParameter;
  // Both switches are turned on before the gains are sent, even when the state asks for monitoring
  // off; off is expressed by the gains at the floor.
  SetMonitorParam(true);
  PostParam241(true, true);
  double first = kGainFloor;
  double second = kGainFloor;
  if (monitor->state == 1) {
    const double kPi = 3.14159265358979323846;
    // Pan from 0 to 2147483647 becomes an angle from 0 to a quarter turn, and cosine and sine
    // share out the signal at constant power. Pan 0 puts it all in first; the middle gives each
    // side about 0.707, or -3 dB.
    double angle = static_cast<double>(monitor->pan) / 2147483647.0 * kPi / 2.0;
    double gain = static_cast<double>(monitor->gain) / 536870912.0;  // 2^29 is 0 dB
    // At full pan the cosine is not exactly 0 but a tiny remainder near 6e-17, roughly -324 dB,
    // which Decibels() raises to the floor of -200.
    first = Decibels(std::cos(angle) * gain);
    second = Decibels(std::sin(angle) * gain);
  }
  if (monitor->input == -1) {
    for (int i = 0; i < totalInputs_; ++i) SetInputMonitorGains(first, second, i);
  } else {
    SetInputMonitorGains(first, second, monitor->input);
  }
  return ASE_SUCCESS;
}

}  // namespace Vantor
