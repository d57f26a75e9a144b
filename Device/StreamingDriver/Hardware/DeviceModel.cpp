/*
 * Brings up the one supported USB device and manages its single clock source. Start chooses a
 * configuration by product id and applies it before the core starts. If the running configuration
 * has audio channels, it then selects the clock and sets the rate again. The current source index
 * is shared between start, listing and selection.
 */
#include "DeviceModel.h"

#include <cstring>
#include <iterator>

namespace {

// The supported products; the position is the configuration index.
constexpr USHORT kSupportedProducts[] = {kKr4400ProductId};

const UsbInterfaceTableEntry kInterfaceEntries[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};

constexpr char kClockName[] = "Internal";

}  // namespace

const UsbInterfaceTable kKr4400InterfaceTable = {4, kInterfaceEntries};

DeviceModel::DeviceModel(DeviceOwner* owner, PCWSTR registryPath) : DeviceBase(owner, registryPath), core_(this) {}

// The poll timer calls back into this object, so it stops before core_ is destroyed.
DeviceModel::~DeviceModel() { clockPoll_.Stop(); }

NTSTATUS DeviceModel::Bind() { return core_.Bind(owner_, registryPath_); }

NTSTATUS DeviceModel::Start() {
  // The configuration index is the product's position in the table; an
  // unknown product starts with configuration 0.
  auto configurationIndex = [this]() {
    const USHORT product = core_.GetProductId();
    for (ULONG i = 0; i < std::size(kSupportedProducts); ++i) {
      if (kSupportedProducts[i] == product) return i;
    }
    return ULONG(0);
  };
  const ULONG index = configurationIndex();
  StreamConfiguration stream{};
  MidiConfiguration midi{};
  FillStreamConfiguration(index, &stream);
  FillMidiConfiguration(index, &midi);
  ApplyStreamConfiguration(stream);
  ApplyMidiConfiguration(midi);
  core_.Engine().SetStartDelay(15);

  const NTSTATUS status = core_.CoreStart(kKr4400InterfaceTable);
  started_ = NT_SUCCESS(status);
  if (!NT_SUCCESS(status)) return status;

  const StreamConfiguration applied = core_.CurrentStreamConfiguration();
  if (applied.outputChannelCount || applied.physicalInputChannelCount) {
    ULONG generation = 0;
    ULONG rateIndex = 0;
    core_.Engine().GetRate(&generation, &rateIndex);
    // SelectClockSource refuses the current source; all ones means none is current, so selecting 0
    // goes through and raises its event.
    clockSourceIndex_ = 0xFFFFFFFF;
    if (NT_SUCCESS(SelectClockSource(0))) {
      core_.SetRate(generation, rateIndex);
    } else {
      clockSourceIndex_ = 0;
      if (NT_SUCCESS(core_.SetRate(generation, rateIndex))) {
        clockSourceIndex_ = 0xFFFFFFFF;
        if (!NT_SUCCESS(SelectClockSource(0))) clockSourceIndex_ = 0;
      }
    }
  }
  if (eventSink_) eventSink_->OnStarted();
  return status;
}

PCWSTR DeviceModel::GetHardwareId() { return u"USB\\VID_2B7A&PID_4400"; }

// Returns the current index, not a count. A null list asks for the index alone.
ULONG DeviceModel::GetClockSources(ClockSourceList* list) {
  if (list) {
    std::memset(list, 0, sizeof(*list));
    list->Count = 1;
    list->Entries[0].Index = 0;
    list->Entries[0].IsCurrent = clockSourceIndex_ == 0 ? 1 : 0;
    std::memcpy(list->Entries[0].Name, kClockName, sizeof(kClockName));
  }
  return clockSourceIndex_;
}

NTSTATUS DeviceModel::SelectClockSource(ULONG index) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Only source 0 exists, and selecting it while current fails without an event.
  if (index == 0 && index != clockSourceIndex_) {
    clockSourceIndex_ = 0;
    if (eventSink_) {
      ClockSourceInfo info{};
      GetClockSourceCurrent(&info);
      eventSink_->OnClockChanged(info, clockStatus_, core_.GetSampleRate());
    }
    status = STATUS_SUCCESS;
  }
  UpdateClockPollTimer();
  return status;
}
