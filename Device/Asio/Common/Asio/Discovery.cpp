// Device discovery: enumeration through the client library, opening and
// closing the devices' control filters, the hot-plug notice, and the
// channel totals and maps over the active slots.
#include <cstring>

#include "AsioMultiDevice.h"
#include "ObjectBase/ParamValues.h"

namespace Vantor {

using namespace DriverControl;

int AsioMultiDevice::EnumerateDevices() {
  devicesFound_ = 0;
  ZQ::DeviceControlClientInterface* client = slots_[0].client.get();
  if (!client) return 0;
  ZQ::Variant list;
  if (client->FindDevices(nullptr, 0, &list) < 0) return 0;
  int32_t count = list.GetPackedItemCount();
  for (int32_t i = 0; i < count && devicesFound_ < kMaxDevices; ++i) {
    ZQ::Variant item;
    list.GetPackedItem(i, item);
    uint8_t record[kDeviceRecordSize] = {};
    if (client->GetDeviceInfo(&item, record) < 0) continue;
    DeviceSlot& slot = slots_[devicesFound_];
    if (ReadLastPath(record, slot.path) != ERROR_SUCCESS) continue;
    slot.id = item;
    ++devicesFound_;
  }
  return devicesFound_;
}

namespace {
LONG SlotChannels(ULONG count) { return count > static_cast<ULONG>(kMaxSlotChannels) ? kMaxSlotChannels : count; }
}  // namespace

void AsioMultiDevice::RebuildChannelMaps() {
  totalInputs_ = totalOutputs_ = 0;
  for (ChannelMapEntry& e : inputMap_) e = ChannelMapEntry{};
  for (ChannelMapEntry& e : outputMap_) e = ChannelMapEntry{};
  for (int s = 0; s < devicesFound_; ++s) {
    DeviceSlot& slot = slots_[s];
    if (!slot.active) continue;
    LONG inputs = SlotChannels(slot.info.InputChannels);
    LONG outputs = SlotChannels(slot.info.OutputChannels);
    for (LONG c = 0; c < inputs && totalInputs_ < kMaxChannels; ++c)
      inputMap_[totalInputs_++] = ChannelMapEntry{s, static_cast<ULONG>(c), &slot.handle};
    for (LONG c = 0; c < outputs && totalOutputs_ < kMaxChannels; ++c)
      outputMap_[totalOutputs_++] = ChannelMapEntry{s, static_cast<ULONG>(c), &slot.handle};
  }
}

bool AsioMultiDevice::OpenDevices() {
  if (!workQueue_.Start()) return false;
  for (DeviceSlot& slot : slots_) slot.active = 0;
  if (EnumerateDevices() == 0) return false;

  bool anyOpen = false;
  for (int i = 0; i < devicesFound_; ++i) {
    DeviceSlot& slot = slots_[i];
    slot.active = 1;
    if (slot.handle.Open(slot.path)) {
      KsGetDeviceInfo(i, &slot.info);
      if (slot.info.InputChannels || slot.info.OutputChannels) {
        clockMaster_ = slots_[0].active ? 0 : i;
        anyOpen = true;
        if (slot.client) slot.client->ConnectDevice(&slot.id, OnDeviceNotification, this);
      } else {
        slot.handle.Release();
        slot.active = 0;
      }
    } else {
      slot.active = 0;
      if (slot.client) slot.client->ConnectDevice(&slot.id, OnDeviceNotification, this);
    }
  }
  if (!anyOpen) return false;

  ASIOSampleRate rate = 0;
  if (getSampleRate(&rate) != ASE_OK) rate = 0;
  sampleRate_ = rate;
  // Without a rate to keep there is nothing every device must agree on.
  if (sampleRate_ > 0) {
    for (int i = 0; i < devicesFound_; ++i) {
      if (!slots_[i].active) continue;
      if (!KsSetSampleRate(i, static_cast<ULONG>(sampleRate_))) {
        slots_[i].active = 0;
        MessageBoxA(nullptr,
                    "The ASIO sample rate is not supported by one of the interfaces!\n"
                    "Please check your sync settings in the Control Panel.",
                    "Kelvra ASIO driver", MB_OK);
        return false;
      }
    }
  }

  largestBufferSize_ = 0;
  for (int i = 0; i < devicesFound_; ++i) {
    ULONG frames = 0;
    if (slots_[i].active && KsGetBufferSize(i, &frames) && frames > largestBufferSize_) largestBufferSize_ = frames;
  }
  bufferSize_ = largestBufferSize_;

  for (int i = 0; i < devicesFound_; ++i)
    if (slots_[i].active) KsReleaseNotifyEvents(i);
  RebuildChannelMaps();

  ASIOClockSource sources[5];
  ASIOLong count = 5;
  getClockSources(sources, &count);

  param241Sent_ = true;
  param241Requested_ = true;
  monitorSent_ = true;
  PostParam241(false, true);
  SetMonitorParam(false);
  return true;
}

void AsioMultiDevice::ReopenDevice(int index) {
  if (index < 0 || index >= devicesFound_) return;
  DeviceSlot& slot = slots_[index];
  if (slot.active) return;
  if (!slot.handle.Open(slot.path)) return;
  slot.active = 1;
  KsGetDeviceInfo(index, &slot.info);
  RebuildChannelMaps();
}

void AsioMultiDevice::CloseAllDevices() {
  // The reset thread is joined outside the critical section, which it may
  // be waiting for.
  StopResetThread();
  CloseDevices();
}

void AsioMultiDevice::CloseDevices() {
  EnterCriticalSection(&lock_);
  for (DeviceSlot& slot : slots_) {
    slot.active = 0;
    slot.handle.Release();
  }
  initialised_ = false;
  LeaveCriticalSection(&lock_);
}

bool AsioMultiDevice::CheckDevicesReady() {
  for (int i = 0; i < kMaxDevices; ++i) {
    if (!slots_[i].active) continue;
    DriverVersionRecord version{};
    return KsGetVersion(i, &version) && version.Ready != 0;
  }
  return true;
}

void __cdecl AsioMultiDevice::OnDeviceNotification(void* context, const ZQ::Variant* deviceId,
                                                   const ZQ::Variant* packet) {
  if (!context || !deviceId || !packet) return;
  auto* self = static_cast<AsioMultiDevice*>(context);
  ZQ::ParamValues values(*packet);
  int32_t count = values.GetCount();
  bool reset = false;
  ASIOCallbacks* callbacks = nullptr;
  EnterCriticalSection(&self->lock_);
  if (!self->destroying_) {
    for (int32_t i = 0; i < count; ++i) {
      ZQ::ParamValue entry;
      if (values.GetAt(i, entry) != 0) continue;
      if (entry.id != kParamAttached || !entry.value.ToBool()) continue;
      for (int s = 0; s < self->devicesFound_; ++s) {
        DeviceSlot& slot = self->slots_[s];
        if (slot.active || slot.id != *deviceId) continue;
        self->ReopenDevice(s);
        reset = true;
        break;
      }
    }
    callbacks = self->callbacks_;
  }
  LeaveCriticalSection(&self->lock_);
  if (reset && callbacks && callbacks->asioMessage) callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

}  // namespace Vantor
