// The KS device context: one per attached controller. It owns the device
// model, the audio interface and the MIDI interface, keeps the PnP state and
// the remove lock, the lists of open control, audio and MIDI filters, builds
// and rebuilds the set of filter factories the device exposes, writes the
// pin-name categories and updates the stored formats of the device's audio
// endpoints after a rate change.
#pragma once

#include <ks.h>

#include <atomic>

#include "AudioInterface.h"
#include "DeviceModel.h"
#include "MidiInterface.h"

struct ClientRecord;
class ControlFilterContext;

constexpr ULONG kTagDeviceObject = PoolTag("PcNw");
constexpr ULONG kTagDeviceMisc = PoolTag("MaDe");
constexpr ULONG kTagRemoveLock = PoolTag("EDAM");
constexpr ULONG kTagEndpointKey = PoolTag("MAUD");
constexpr ULONG kTagEndpointPath = PoolTag("Unic");
constexpr ULONG kTagMidiDescriptor = PoolTag("MFCx");

constexpr ULONG kNoOsVersion = 0xFFFFFFFF;
constexpr ULONG kHardwareIdPrefixUnits = 21;
constexpr ULONG kDriverKeyPathUnits = 512;
constexpr ULONG kFilterNameUnits = 64;
constexpr ULONG kDefaultBufferFrames = 512;
constexpr ULONG kDefaultRequestedRate = 44100;

// PnP states.
enum : LONG {
  kPnpCreated = 0,
  kPnpStarted = 1,
  kPnpStopPending = 2,
  kPnpRemovePending = 3,
  kPnpSurpriseRemoved = 4,
  kPnpStopped = 5,
  kPnpGone = 6,
  kPnpRemoved = 7,
  kPnpPoweredDown = 8,
};

// Model stop reasons.
enum : ULONG { kStopReasonStartFailed = 0, kStopReasonStop = 5, kStopReasonGone = 6, kStopReasonPowerDown = 8 };

// Channel kinds of a filter.
enum : ULONG { kChannelsLine = 0, kChannelsDigital = 1, kChannelsMixed = 3, kChannelsNone = 0xFFFFFFFF };

// What the audio filter factory is made from.
struct FilterDescription {
  ULONG osVersion;
  WCHAR name[kFilterNameUnits];
  ULONG firstChannel;
  ULONG channelCount;
  ULONG channelKind;
  UCHAR firstPair;
  UCHAR input;
  UCHAR digital;
  const GUID* category;
  ULONG lowestRate;
  ULONG highestRate;
  ULONG one;
};

// An open control-filter client: its filter, the reset event it stored
// (none until it does) and the client record its direct client streams
// through (none until it maps both buffer kinds).
struct ControlClient {
  LIST_ENTRY link;
  PKSFILTER filter;
  PRKEVENT resetEvent;
  ClientRecord* directClient;
  ULONG status;  // status bits the client reads back
};

// An entry of the audio or MIDI filter lists: the filter and its pins
// (both lists walked under the filter's own lock).
class FilterPin {
 public:
  virtual bool IsActive() = 0;  // slot 1

 protected:
  ~FilterPin() = default;
};
struct FilterPinEntry {
  FilterPinEntry* next;
  FilterPin* pin;
};
struct ListedFilter {
  LIST_ENTRY link;
  KSPIN_LOCK lock;
  FilterPinEntry* pins[2];
};

// The context of an audio filter factory.
struct AudioFactoryRecord {
  PKSFILTERFACTORY factory;
  FilterDescription description;
  bool enabled;
  bool multichannel;
  KSFILTER_DESCRIPTOR descriptor;
  GUID categories[2];
  WCHAR reference[kFilterNameUnits];
};

// The context of a MIDI filter factory.
struct MidiFactoryRecord {
  PKSFILTERFACTORY factory;
  UCHAR flag;
  ULONG inputPort;   // 0xFFFFFFFF: none
  ULONG outputPort;  // 0xFFFFFFFF: none
  ULONG kind;
  KSFILTER_DESCRIPTOR* descriptor;
};

extern const KSDEVICE_DESCRIPTOR kDeviceDescriptor;
extern const KSFILTER_DESCRIPTOR kControlFilterDescriptor;
// Reference GUIDs of the audio and MIDI filters.
extern const GUID kAudioFilterReference;
extern const GUID kMidiFilterReference;

class DeviceObject final : public DeviceOwner, public DeviceEventSink, public AudioInterfaceOwner {
 public:
  // Creates the object for the KS device (DeviceAdd).
  static NTSTATUS Create(PKSDEVICE device);
  static DeviceObject* FromDevice(PKSDEVICE device) { return static_cast<DeviceObject*>(device->Context); }
  static void Free(PVOID object);

  // Dispatch.
  NTSTATUS OnStart();
  void OnStop();
  void OnRemove();
  void OnSurpriseRemoval();
  void OnSetPower(DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

  // Operations for the rest of the driver.
  bool AcquireDeviceRemoveLock();
  void ReleaseDeviceRemoveLock();
  bool IsDeviceStarted();
  bool IsDirectClientActive();
  bool IsAudioPinActive();
  bool IsMidiPinActive();
  bool IsDeviceBusy();
  ULONG GetOsVersion();
  void RaiseDriverEvent(const GUID& eventSet);
  void SignalClientResetEvents();
  // Completes the pended WAIT requests of every open (the device went away).
  void CompleteClientWaits();
  // Direct-client settings of one open of the control filter:
  // the buffer-size SET (STATUS_UNSUCCESSFUL for a size the open's
  // validation would change), the update for a new current rate, and the
  // open's tear-down.
  NTSTATUS SetClientBufferSize(ControlFilterContext* context, ULONG frames);
  NTSTATUS SetRequestedRate(ControlFilterContext* context, ULONG rate);
  void CloseClientContext(ControlFilterContext* context);
  // Device-wide settings, as the control filter's handlers and the
  // simulated machine's side door change them: the buffer sizes the current
  // rate allows (the smallest, the largest, the step; a step below 1 means
  // doubling), the sample-rate SET for one open (or none), and the driver's
  // buffer size while no direct client runs (STATUS_INVALID_PARAMETER for a
  // size outside the limits, STATUS_DEVICE_BUSY while a client runs).
  void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity);
  NTSTATUS SetSampleRateFor(ControlFilterContext* context, ULONG rate);
  NTSTATUS SetDriverBufferSize(ULONG frames);
  void RebuildFilterSet();
  void BuildFilterSet();
  NTSTATUS UpdateEndpointFormats(ULONG rate);
  void RegisterPinNames();

  // The device event sink.
  void OnClockChanged(const ClockSourceInfo& clockInfo, ULONG clockStatus, ULONG rate) override;
  void OnConfigurationChanged() override;
  void OnRateChanged() override;
  void OnStarted() override;
  // The audio interface's owner.
  void OnStreamingState(bool active) override;
  void OnStreamRateChanged(ULONG generation, ULONG rate) override;

  PKSDEVICE ksDevice = nullptr;
  LONG previousState = kPnpCreated;
  KEVENT event{};
  BOOLEAN keepCreateItems = FALSE;
  std::atomic<UCHAR> rebuildPending{0};
  // The open control filters. The spin lock guards the list's links and the
  // nodes' reset event and client record (the walks that only signal or read
  // run under it, at up to DISPATCH_LEVEL); the mutex keeps the list as it is
  // for the walks at PASSIVE_LEVEL that call into the opens
  // (ForEachControlFilter). Create and Close take both, the mutex first.
  LIST_ENTRY controlClients{};
  KSPIN_LOCK controlListLock = 0;
  KMUTEX controlListMutex{};
  LIST_ENTRY audioFilters{};
  LIST_ENTRY midiFilters{};
  PWSTR hardwareId = nullptr;
  PWSTR hardwareIdPrefix = nullptr;
  ULONG osVersion = kNoOsVersion;
  DeviceModel* model = nullptr;
  AudioInterface* audio = nullptr;
  MidiInterface* midi = nullptr;
  KSPIN_LOCK audioListLock = 0;
  KSPIN_LOCK midiListLock = 0;
  std::atomic<LONG> powerWorkCount{0};
  KMUTEX powerMutex{};
  // Fields the filters use.
  LONG openControlFilters = 0;
  KEVENT noControlFilterOpen{};  // signalled while no control filter is open
  LONG openMidiFilters = 0;
  KEVENT allMidiFiltersClosed{};  // signalled while no MIDI filter is open
  BOOLEAN hardwarePresent = FALSE;
  BOOLEAN deviceReady = FALSE;
  // Direct-client settings shared by the control clients.
  ULONG bufferSize = kDefaultBufferFrames;
  ULONG requestedRate = kDefaultRequestedRate;
  WCHAR driverKeyPath[kDriverKeyPathUnits + 1] = {};

 private:
  DeviceObject() = default;
  ~DeviceObject();
  NTSTATUS Initialize();
  void ReadHardwareId();
  // The driver's buffer size becomes frames; every direct client hears of it.
  void ChangeBufferSize(ULONG frames);
  void ApplyPower(bool up);
  void UpdateEndpointFormatsNow(ULONG rate);
  void RebuildAudioFilters();
  void CreateOrRefresh(const FilterDescription& description, bool multichannel);
  void CreateMidiFactory(ULONG kind, ULONG inputIndex, ULONG outputIndex, const MidiConfiguration& config);
  enum class Queued { Yes, NoLock, NoWorkItem };
  Queued QueueWork(void (*routine)(DeviceObject*, ULONG), ULONG argument, bool power);
  static void WorkRoutine(PDEVICE_OBJECT, PVOID context);
};

// Whether an endpoint's instance string (from its fifth unit on) belongs to
// the device with this hardware-ID prefix.
bool EndpointMatchesHardwareId(const WCHAR* instance, ULONG instanceUnits, const WCHAR* prefix);

// Formats into a 64-unit name: %s takes a PCWSTR, %d an int. STATUS_BUFFER_OVERFLOW
// when cut (the result is still terminated).
struct FormatArg {
  PCWSTR text;
  int number;
};
NTSTATUS FormatFilterName(WCHAR* out, ULONG units, const char* format, std::initializer_list<FormatArg> args);

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
