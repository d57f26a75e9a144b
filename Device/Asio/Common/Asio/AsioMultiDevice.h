// AsioMultiDevice: the ASIO driver object. Up to four controllers are
// presented to the host as one device; the clock master (slot 0 when it
// opened, else the last slot that opened) carries the stream's timing.
//
// Each device slot keeps its handle on the driver's control filter, the
// device-information block last read, the interface path from the
// registry, its device id and its own binding to the device-control client
// library. The object's critical section guards the slots against the
// client library's hot-plug notices and against closing all devices.
#pragma once

#include <atomic>
#include <memory>

#include "ComObjectBase.h"
#include "DeviceControlClientInterface.h"
#include "DeviceHandle.h"
#include "DriverControlProtocol.h"
#include "ObjectBase/Variant.h"
#include "WorkQueue.h"
#include "iasiodrv.h"

namespace Vantor {

inline constexpr int kMaxDevices = 4;
inline constexpr int kMaxChannels = 80;        // per direction, over all devices
inline constexpr int kMaxSlotChannels = 20;    // per device and direction (the buffer record's pairs)
inline constexpr ULONG kPathSize = 260;        // the interface path with its terminator
inline constexpr ULONG kDeviceRecordSize = 256;  // the client library's device record

// The driver key below HKEY_LOCAL_MACHINE.
inline constexpr const char* kDriverKey =
    "Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";
inline constexpr const char* kControlPanelClass = "{f4032bc1-5036-4556-a305-7022ad85a20f}_ControlPanel";

// Vendor selectors of future(): four characters, the first in the highest byte.
constexpr ASIOLong FourCC(char a, char b, char c, char d) {
  return static_cast<ASIOLong>((static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
                               static_cast<uint32_t>(static_cast<uint8_t>(d)));
}

// The device parameters the ASIO driver sends through the client library.
enum : int32_t {
  kParamAttached = -2,
  kParamMonitor = -240,
  kParam241 = -241,
  kParamInputMonitorGains = -242,
};

// 'PT01' and 'PT08' records.
struct DeviceDetailsRequest {
  uint8_t unused[8];
  void* buffer;
  uint32_t capacity;
  uint32_t version;
};
struct DeviceDetails {  // the 40 bytes 'PT01' fills (64-bit build)
  ULONG word3;
  ULONG word4;
  const char* productName;
  const ULONG* inputKinds;
  const ULONG* outputKinds;
  ULONG word340;
};
#if INTPTR_MAX == INT64_MAX
static_assert(sizeof(DeviceDetails) == 40, "PT01 reply layout");
#endif
struct ChannelNameRequest {
  int32_t channel;
  int32_t isInput;
  char* buffer;
  uint32_t capacity;
};
// The -242 record (doubles 8-byte aligned as on the platform, in 32-bit builds too).
struct alignas(8) InputMonitorGains {
  double first;
  double second;
  int32_t channel;
};
static_assert(sizeof(InputMonitorGains) == 24, "-242 record layout");

// Registry readers (process-wide caches are filled once; a missing value
// is not kept, so a later call tries again).
// SoftwarePath + "\" + DeviceInterfaceLib in the build's own view.
bool GetInterfaceLibraryPath(char* path, ULONG size);
// SoftwarePath + "\" + ControlPanelApp in the 32-bit view.
bool GetControlPanelPath(char* path, ULONG size);
// The path Ferrant is loaded from: the registry's, else "Ferrant.dll" in
// the folder of this module.
bool GetClientLibraryPath(char* path, ULONG size);
// DriverName (32-bit view) + " ASIO", at most 31 characters; "" when absent.
void GetDriverNameText(char* name, ULONG size);
// The instance key of a device record (bytes 0-15 and 152-167).
HKEY OpenInstanceKey(const uint8_t* record);
// LastPath into path (kPathSize bytes, always terminated); 0 on success.
LONG ReadLastPath(const uint8_t* record, char* path);

// The ASIO system time of now.
ASIOTimeStamp GetAsioSystemTime();

struct DeviceSlot {
  DeviceHandle handle;
  LONG active = 0;
  DriverControl::DeviceInfoBlock info{};
  char path[kPathSize] = {};
  ZQ::Variant id;
  std::unique_ptr<ZQ::DeviceControlClientInterface> client;
};

struct ChannelMapEntry {
  int slot = -1;
  ULONG channel = 0;  // on the device
  DeviceHandle* handle = nullptr;
};

class AsioMultiDevice : public IASIO, public ComObjectBase {
 public:
  explicit AsioMultiDevice(IUnknown* outer);
  ~AsioMultiDevice() override;

  // IUnknown (forwarded to the outer unknown).
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return GetOuter()->QueryInterface(riid, ppv); }
  STDMETHOD_(ULONG, AddRef)() override { return GetOuter()->AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return GetOuter()->Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IASIO
  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  ASIOLong getDriverVersion() override;
  void getErrorMessage(char* text) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
  ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
  ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                          ASIOLong* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
  ASIOError setClockSource(ASIOLong reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(ASIOLong selector, void* opt) override;
  ASIOError outputReady() override;

  // Driver link: one request each, to a device slot; true on success.
  bool KsGetDeviceInfo(int slot, DriverControl::DeviceInfoBlock* info);
  bool KsGetVersion(int slot, DriverControl::DriverVersionRecord* version);
  bool KsSetClientFlag(int slot);
  bool KsSetSampleRate(int slot, ULONG rate);
  bool KsGetSampleRate(int slot, ULONG* rate);
  bool KsSetBufferSize(int slot, ULONG frames);
  bool KsGetBufferSize(int slot, ULONG* frames);
  bool KsSetResetEvent(int slot, HANDLE event);
  bool KsReleaseResetEvent(int slot);
  bool KsGetClockStatus(int slot, ULONG* status);
  bool KsGetRateList(int slot, DriverControl::RateListHeader* header);
  bool KsGetRateListEntry(int slot, ULONG index, DriverControl::RateListEntry* entry);
  bool KsGetClockSources(int slot, DriverControl::ClockSourceList* list);
  bool KsSetClockSource(int slot, ULONG index);
  bool KsSetInputBuffers(int slot, DriverControl::ClientBufferRecord* record);
  bool KsSetOutputBuffers(int slot, DriverControl::ClientBufferRecord* record);
  bool KsSetNotifyEvents(int slot, HANDLE half0, HANDLE half1);
  bool KsReleaseNotifyEvents(int slot);
  bool KsReleaseInputBuffers(int slot);
  bool KsReleaseOutputBuffers(int slot);
  bool KsBufferDone(int slot, ULONG half);
  bool KsStart(int slot);
  bool KsStop(int slot);
  bool KsGetStatus(int slot, ULONG* bits);
  bool KsGetPosition(int slot, DriverControl::StreamPosition* position);
  bool KsCanSampleRate(int slot, ULONG rate);
  bool KsGetLatencies(int slot, DriverControl::StreamLatencies* latencies);
  bool KsGetBufferSizes(int slot, DriverControl::BufferSizes* sizes);
  // By ASIO channel number: the 8-bit name (at most 31 characters, empty on
  // failure) and the group word.
  bool KsGetInputChannelInfo(int channel, char* name, ULONG* group);
  bool KsGetOutputChannelInfo(int channel, char* name, ULONG* group);

  // Discovery.
  int EnumerateDevices();
  bool OpenDevices();
  void ReopenDevice(int slot);
  void CloseAllDevices();
  bool CheckDevicesReady();
  static void __cdecl OnDeviceNotification(void* context, const ZQ::Variant* deviceId, const ZQ::Variant* packet);

  // Device parameters through the client library.
  void SetMonitorParam(bool on);
  void SetParam241(bool on);
  void PostParam241(bool on, bool now);
  void SetInputMonitorGains(double first, double second, int index);

  // State the tests look at.
  bool Constructed() const { return constructed_; }
  int DevicesFound() const { return devicesFound_; }
  int ClockMaster() const { return clockMaster_; }
  const DeviceSlot& Slot(int i) const { return slots_[i]; }
  const ChannelMapEntry& InputMap(int i) const { return inputMap_[i]; }
  const ChannelMapEntry& OutputMap(int i) const { return outputMap_[i]; }
  ULONG BufferSize() const { return bufferSize_; }
  double KeptSampleRate() const { return sampleRate_; }
  int CurrentClockSource() const { return currentClock_; }
  bool VendorMode() const { return vendorMode_; }
  bool Running() const { return running_; }
  bool SwitchThreadExists() const { return switchThread_ != nullptr; }
  LONG SwitchCount() const { return switchCount_; }
  WorkQueue& Queue() { return workQueue_; }
  // Buffer-switch threads of the process now running.
  static LONG RunningSwitchThreads();

 private:
  enum class Direction { Input, Output };
  struct CreatedBuffer {
    int channel = 0;
    int32_t* block = nullptr;  // two halves of bufferSize samples
  };

  bool Request(int slot, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size);
  // A SET of one ULONG.
  bool SetValue(int slot, const GUID& set, ULONG id, ULONG value);
  bool IndexedRequest(int slot, const GUID& set, ULONG id, void* data, ULONG size, ULONG index);
  bool ChannelInfo(Direction direction, int channel, char* name, ULONG* group);
  bool MasterOpen() const;
  bool ValidSlot(int slot) const { return slot >= 0 && slot < kMaxDevices; }
  // Totals and maps from the active slots.
  void RebuildChannelMaps();
  void FreeCreatedBuffers();
  ASIOError InputMonitor(const ASIOInputMonitor* monitor);
  ASIOError DeviceDetailsSelector(void* opt);
  ASIOError ChannelNameSelector(void* opt);
  void SendParam(int32_t id, const ZQ::Variant& value);
  static void Param241Work(void* context, uint64_t on, uint64_t, uint64_t);

  // Buffer-switch thread.
  static DWORD WINAPI SwitchThreadMain(LPVOID self);
  void SwitchThreadRun();
  void DeliverBufferSwitch(LONG half);
  // Asks the master for its latencies again; when they differ from those
  // the host was given, they become the answer and the host hears of it.
  void CheckLatencies();
  void StatusPoll(LONG half);
  // Stops the buffer-switch thread, joins it and closes both events (the
  // join is left to a later call when this is the thread itself).
  void EndSwitchThread();
  void CloseNotifyEvents();

  // Reset thread.
  bool StartResetThread();
  void StopResetThread();
  // Marks every slot inactive and releases its handle (the reset thread
  // left as it is).
  void CloseDevices();
  static DWORD WINAPI ResetThreadMain(LPVOID self);
  void ResetThreadRun();

  ASIOCallbacks* callbacks_ = nullptr;
  DeviceSlot slots_[kMaxDevices];
  int devicesFound_ = 0;
  int clockMaster_ = 0;
  LONG totalInputs_ = 0;
  LONG totalOutputs_ = 0;
  ChannelMapEntry inputMap_[kMaxChannels];
  ChannelMapEntry outputMap_[kMaxChannels];
  CreatedBuffer inputBuffers_[kMaxChannels];
  CreatedBuffer outputBuffers_[kMaxChannels];
  int inputBufferCount_ = 0;
  int outputBufferCount_ = 0;
  ULONG bufferSize_ = 0;
  ULONG largestBufferSize_ = 0;
  double sampleRate_ = 0;
  DriverControl::ClockSourceList clockSources_{};
  int currentClock_ = 0;
  ASIOTime asioTime_{};
  bool constructed_ = false;
  bool initialised_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> threadStarted_{false};
  bool timeInfoMode_ = false;
  bool timeCodeRead_ = false;
  bool livePosition_ = false;
  bool vendorMode_ = false;
  std::atomic<bool> outputReadyUsed_{false};
  int32_t pt05Value_ = 0;
  std::atomic<int32_t> refusedReports_{0};
  // The latencies last given to the host (once it asked): when the driver's
  // answer moves, the host is told with kAsioLatenciesChanged.
  std::atomic<bool> latenciesAnswered_{false};
  std::atomic<ASIOLong> answeredInput_{0};
  std::atomic<ASIOLong> answeredOutput_{0};
  bool directProcessing_ = true;
  bool monitorSent_ = false;
  bool param241Sent_ = false;
  std::atomic<bool> param241Requested_{false};  // the value last posted
  char errorText_[128] = {};
  // What getSamplePosition answers outside live mode: the position and the
  // system time (ns) given to the host at the last switch.
  std::atomic<uint64_t> lastPosition_{0};
  std::atomic<uint64_t> lastTime_{0};
  CRITICAL_SECTION lock_;
  // Serialises start, stop and disposeBuffers.
  CRITICAL_SECTION streamLock_;
  HANDLE events_[2] = {};
  HANDLE switchThread_ = nullptr;
  std::atomic<DWORD> switchThreadId_{0};
  LONG expected_ = 1;
  LONG taken_ = 0;
  volatile LONG switchCount_ = 0;
  ULONG64 keptPosition_ = 0;   // the driver's, at the last switch
  LONGLONG keptCounter_ = 0;   // performance counter at the last switch
  std::atomic<LONG> lastHalf_{0};
  ULONG lastStatus_ = 0;
  ULONG64 sampleCounter_ = 0;
  ASIOTimeStamp switchTime_{};
  volatile LONG destroying_ = 0;
  WorkQueue workQueue_;
  HANDLE resetEvent_ = nullptr;
  HANDLE resetThread_ = nullptr;
  std::atomic<DWORD> resetThreadId_{0};
  volatile LONG resetStopping_ = 0;
};

}  // namespace Vantor
