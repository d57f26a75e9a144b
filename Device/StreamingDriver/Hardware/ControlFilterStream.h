// The stream-client side of one open of the control filter: the host's
// half-buffers locked and mapped in the requester's context, its two events,
// and the stream requests, all handed to the open's DirectClientStream.
//
// Requests arrive as the kernel-streaming layer hands them to a property
// handler: the request copied, the data in a system buffer of the caller's
// length. Records of a 32-bit caller are widened here.
#pragma once

#include <ks.h>

#include "DirectClientStream.h"

constexpr ULONG kDirectBufferSlots = 2 * kDirectChannels;  // index: half x 20 + channel

class ControlStreamClient {
 public:
  ControlStreamClient(AudioInterface* audio, DirectClientDevice* device);
  // Releases the buffers (the client stream goes with them), then the
  // direct client completes pended waits and releases the events.
  ~ControlStreamClient();
  ControlStreamClient(const ControlStreamClient&) = delete;
  ControlStreamClient& operator=(const ControlStreamClient&) = delete;

  DirectClientStream& Direct() { return direct_; }
  // The file object of the last request that registered buffers or events
  // (non-null: the open is a direct client).
  PFILE_OBJECT ClientFile() const { return clientFile_; }

  // One request of the stream-client set: `set` from KSPROPERTY_TYPE_SET,
  // `data` the request's data buffer of `dataLength` bytes (at least the
  // set's minimum). A GET's reply length goes to the IRP's Information.
  NTSTATUS Property(PIRP irp, ULONG id, bool set, PVOID data, ULONG dataLength);

  // The pieces behind ids 3 to 8, for the requests and the open's teardown.
  NTSTATUS MapBuffers(PIRP irp, bool input, const void* data, ULONG dataLength);
  void ReleaseBuffers(bool input);
  NTSTATUS RegisterEvents(PIRP irp, const void* data, ULONG dataLength);
  // The direct client's tear-down (DirectClientStream::Close), then the
  // host's memory is unlocked.
  void Close();

 private:
  void RememberFile(PIRP irp);
  void Unlock(PMDL* mdls);

  DirectClientDevice* device_;
  DirectClientStream direct_;
  PFILE_OBJECT clientFile_ = nullptr;
  PMDL mdls_[2][kDirectBufferSlots] = {};  // [input, output]
};

class DeviceModel;

// The stream-client requests answered by the device model alone (clock
// sources, channel information, rate check, latencies): `model` null when
// there is none, `bufferFrames` the open's buffer-size GET, `index` the
// channel of an indexed request.
NTSTATUS StreamClientModelProperty(DeviceModel* model, ULONG bufferFrames, PIRP irp, ULONG id, bool set, ULONG index,
                                   PVOID data, ULONG dataLength);
bool IsStreamClientModelProperty(ULONG id);

// A property item of the control filter's sets: GET and SET handlers (null:
// not supported) and the least property and data sizes.
constexpr KSPROPERTY_ITEM ControlPropertyItem(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set, ULONG minProperty,
                                              ULONG minData) {
  KSPROPERTY_ITEM item{};
  item.PropertyId = id;
  item.GetPropertyHandler = get;
  item.MinProperty = minProperty;
  item.MinData = minData;
  item.SetPropertyHandler = set;
  return item;
}

// The stream-client property set, in id order, for the control filter's
// automation table. Its handlers find the open's stream client through
// ControlStreamClientFromIrp (defined with the control filter's context).
extern const KSPROPERTY_ITEM kStreamClientProperties[21];
ControlStreamClient* ControlStreamClientFromIrp(PIRP irp);
