// The device model's shared half: what every device of this driver family
// does the same way. The property handlers call the 56 operations by slot,
// so their order below is binding. Slots 10, 23, 24, 53 and 54 are left to
// the device (DeviceModel.h).
#pragma once

#include "DeviceEventSink.h"
#include "DriverControlProtocol.h"
#include "MidiTypes.h"
#include "StreamConfiguration.h"
#include "Timers.h"

// A forward declaration is enough because the class only passes the core around by pointer; a
// device that embeds one needs the full type.
class UsbDeviceCore;

// The three configuration ids below start with this value, so an id getter returns 0xFFFFFFFF
// until an id has been stored.
constexpr ULONG kNoConfigurationId = 0xFFFFFFFF;
constexpr ULONG kDefaultDeviceSetting = 3;
constexpr ULONG kMaxDeviceSetting = 8;  // the stored value is bounded here when read
constexpr ULONG kClockPollPeriodMs = 750;
// The path buffer has one unit more, for the terminator: 257 units, or 514 bytes.
constexpr ULONG kRegistryPathLength = 256;  // UTF-16 units, without the terminator
constexpr ULONG kTagSettingQuery = PoolTag("Trpt");
// Both dimensions come from the control protocol, so a change of the wire record carries over to
// the model.
constexpr ULONG kMatrixBlockRows = DriverControl::kValueMatrixRows;
constexpr ULONG kMatrixBlockColumns = DriverControl::kValueMatrixColumns;
constexpr ULONG kCounterBlockBytes = 256;
constexpr ULONG kDeviceBlockBytes = 1024;
// The casts make these three codes negative, so a sign test tells them from success: 0x80004005
// becomes -2147467259.
constexpr LONG kModelRefused = static_cast<LONG>(0x80004005);
constexpr LONG kModelNotImplemented = static_cast<LONG>(0x80004001);
constexpr LONG kModelBadArgument = static_cast<LONG>(0x80070057);

// The matrix block of ReadMatrix and WriteMatrix and the clock-source list
// are the control filter's wire records (DriverControlProtocol.h).
using MatrixBlock = DriverControl::ValueMatrixBlock;
using DriverControl::ClockSourceList;

// Holds the state a device shares with its handlers: the applied configuration ids, the clock
// source and its poll timer, the started flag and the event sink. The owner, the sink and the core
// are reached through raw pointers, so a model must not outlive its owner.
class DeviceBase {
 public:
  DeviceBase(DeviceOwner* owner, PCWSTR registryPath);
  virtual ~DeviceBase();
  // The MIDI adapter keeps a pointer to its own model. A copy would carry an adapter that still
  // answers for the first object, so copying is ruled out.
  DeviceBase(const DeviceBase&) = delete;
  DeviceBase& operator=(const DeviceBase&) = delete;

  // The operations, in slot order.
  virtual void SetEventSink(DeviceEventSink* sink);                                      // 0
  // Comes before Start: the device object calls it ahead of both a PnP start and a power-up, and
  // skips Start when it fails.
  virtual NTSTATUS ReadDeviceSetting();                                                  // 1
  virtual NTSTATUS Start();                                                              // 2
  // Also called after a failed start and on a model that never started, so an override has to cope
  // with having nothing to stop.
  virtual NTSTATUS Stop(ULONG reason);                                                   // 3
  virtual BOOLEAN IsStarted();                                                           // 4
  // Takes the outputs first, whereas the MIDI call below takes the inputs first. All four are
  // ULONG pointers, so the compiler does not notice a swap.
  virtual void GetAudioChannelCounts(ULONG* outputs, ULONG* inputs);                     // 5
  virtual void GetMidiPortCounts(ULONG* inputs, ULONG* outputs);                         // 6
  virtual void GetStreamConfiguration(StreamConfiguration* record);                      // 7
  virtual LONG MidiPortRequest(PVOID arg);                                               // 8
  virtual ULONGLONG GetInterruptTime();                                                  // 9
  virtual PCWSTR GetHardwareId() = 0;                                                    // 10
  virtual USHORT GetVendorId();                                                          // 11
  virtual USHORT GetProductId();                                                         // 12
  virtual PCWSTR GetProductNameW();                                                      // 13
  virtual const char* GetProductNameA();                                                 // 14
  virtual ULONG GetDeviceInfoValueA();                                                   // 15
  virtual ULONG GetDeviceInfoValueB();                                                   // 16
  virtual NTSTATUS GetLatencies(ULONG rate, ULONG bufferFrames, ULONG* input, ULONG* output);  // 17
  virtual ULONG GetDeviceSetting();                                                      // 18
  virtual void SetDeviceSetting(ULONG value);                                            // 19
  virtual NTSTATUS GetClockSourceCurrent(ClockSourceInfo* info);                         // 20
  virtual NTSTATUS GetClockSourceDescriptor(ULONG index, UCHAR* descriptor16);           // 21
  virtual BOOLEAN IsExternalClock();                                                     // 22
  // The return value is the index of the current source, not the number of sources; the count is
  // in the list.
  virtual ULONG GetClockSources(ClockSourceList* list) = 0;                              // 23
  // DeviceModel refuses the source that is already current, so a failure here can simply mean that
  // nothing had to change.
  virtual NTSTATUS SelectClockSource(ULONG index) = 0;                                   // 24
  virtual ULONG PollClockStatus();                                                       // 25
  virtual ULONG GetClockStatus();                                                        // 26
  virtual ULONG GetSampleRate();                                                         // 27
  virtual ULONG GetEngineRateIndex();                                                    // 28
  virtual ULONG CanSampleRate(ULONG rate);                                               // 29
  virtual ULONG FindRateIndex(ULONG rate, ULONG* configurationId);                       // 30
  virtual ULONG GetPerRateValue(ULONG index);                                            // 31
  virtual ULONG GetModelConstant();                                                      // 32
  virtual void GetDeviceVersion(ULONG* w1, ULONG* w2, ULONG* w3, ULONG* w4);             // 33
  virtual NTSTATUS ExtensionGet(PVOID request, PVOID data);                              // 34
  virtual NTSTATUS ExtensionSet(PVOID request, PVOID data);                              // 35
  virtual NTSTATUS SetReservedValue(ULONG value);                                        // 36
  virtual NTSTATUS ReservedOperation();                                                  // 37
  virtual BOOLEAN GetModelFlag();                                                        // 38
  virtual BOOLEAN GetCoreFlag();                                                         // 39
  virtual LONG SetDeviceMode(BOOLEAN on, ULONG value);                                   // 40
  virtual LONG GetDeviceValue(ULONG* value);                                             // 41
  // The pointer carries no length; the caller has to provide the full 1024 bytes.
  virtual NTSTATUS GetDeviceBlock(PVOID block1024);                                      // 42
  virtual NTSTATUS ReadMatrix(MatrixBlock* block);                                       // 43
  virtual NTSTATUS WriteMatrix(const MatrixBlock* block);                                // 44
  virtual NTSTATUS TakeCountersA(PVOID out256);                                          // 45
  virtual NTSTATUS TakeCountersB(PVOID out256);                                          // 46
  virtual NTSTATUS GetCoreSwitch(UCHAR* value);                                          // 47
  virtual NTSTATUS SetCoreSwitch(ULONG value);                                           // 48
  // The index is the product's position in the device's product table. DeviceModel::Start hands in
  // a zeroed record, lets this fill it and then applies it.
  virtual void FillStreamConfiguration(ULONG index, StreamConfiguration* record);        // 49
  virtual void FillMidiConfiguration(ULONG index, MidiConfiguration* record);            // 50
  // DeviceModel::Start applies both configurations before it starts the core, and reads back
  // afterwards what the core really runs with.
  virtual LONG ApplyStreamConfiguration(const StreamConfiguration& record);              // 51
  virtual LONG ApplyMidiConfiguration(const MidiConfiguration& record);                  // 52
  virtual UsbDeviceCore* GetCore() = 0;                                                  // 53
  // DeviceModel returns the same core here as from GetCore. The device object takes this one to
  // reach the audio and MIDI engines.
  virtual UsbDeviceCore* GetUsbCore() = 0;                                               // 54
  virtual void OnClockPollTimer();                                                       // 55

  // Not slots.
  DeviceOwner* Owner() const { return owner_; }
  // Points into the model itself, so it is valid only as long as the model lives.
  PCWSTR RegistryPath() const { return registryPath_; }
  ULONG AppliedStreamConfigurationId() const { return streamConfigurationId_; }
  ULONG ReplacedStreamConfigurationId() const { return replacedConfigurationId_; }
  ULONG AppliedMidiConfigurationId() const { return midiConfigurationId_; }
  ULONG ClockSourceIndex() const { return clockSourceIndex_; }
  bool ClockPollRunning() const { return clockPoll_.IsStarted(); }
  // The link the MIDI port engine asks for the port counts.
  MidiModelLink* MidiModel() { return &midiModel_; }

 protected:
  // Gives the MIDI engine the port counts without showing it the whole model. The call goes
  // through the virtual slot, so an override in the device is honoured.
  class MidiModelAdapter : public MidiModelLink {
   public:
    explicit MidiModelAdapter(DeviceBase* model) : model_(model) {}
    void GetMidiPortCounts(ULONG* inputs, ULONG* outputs) override { model_->GetMidiPortCounts(inputs, outputs); }

   private:
    DeviceBase* model_;
  };

  // The context must be the DeviceBase pointer itself: a void pointer made from another base or
  // from the owner would be cast to a wrong address.
  static void ClockPollThunk(PVOID context) { static_cast<DeviceBase*>(context)->OnClockPollTimer(); }
  // DeviceModel::SelectClockSource calls this on success and on refusal alike, so the timer is
  // brought up to date after each attempt.
  void UpdateClockPollTimer();
  ULONG ReadSettingValue();

  DeviceOwner* owner_;
  ULONG streamConfigurationId_ = kNoConfigurationId;
  ULONG replacedConfigurationId_ = kNoConfigurationId;
  ULONG midiConfigurationId_ = kNoConfigurationId;
  // DeviceModel::Start sets it from the result of the core's start, so it stays FALSE when that
  // fails.
  volatile BOOLEAN started_ = FALSE;
  // Starts as source 0. DeviceModel::Start sets it to all ones for a moment, meaning that no
  // source is current, to force a selection.
  ULONG clockSourceIndex_ = 0;
  BOOLEAN modelFlag_ = FALSE;
  volatile LONG clockPollBusy_ = 0;
  volatile ULONG clockStatus_ = 0;
  ULONG lastClockRate_ = 0;
  ULONG lastDetectedRate_ = 0;
  BOOLEAN lastStreaming_ = FALSE;
  // Zero is the free state of a spin lock, so no further initialization is needed.
  KSPIN_LOCK configLock_ = 0;
  // Its callback ends in a virtual call, so a derived class must stop it in its own destructor,
  // before its members go.
  PeriodicTimer clockPoll_;
  // Null until SetEventSink, hence the test before each call. It is not owned; the device object
  // passes itself.
  DeviceEventSink* eventSink_ = nullptr;
  WCHAR registryPath_[kRegistryPathLength + 1] = {};
  // Only stores the pointer, so handing over this before construction has finished does no harm.
  MidiModelAdapter midiModel_{this};
  // The empty configuration applied when the engine cannot size its rings.
  ChannelGroup emptyGroups_[1] = {};
};
