// LDeviceCommunicationInterface: the engine's only road to the device. It
// owns the client-library binding, remembers the id of the connected
// device, and turns the library's packet callbacks (on the library's own
// thread) into an ordered stream: each packet is copied into a queue, and a
// delivery thread hands the packets one at a time, in arrival order, to the
// one receiver (the root module).
//
// Locks: the state lock guards the device id (taken to copy it, never held
// across a library call); the queue lock guards the queue; the delivery
// lock is held for a whole delivery run. The library's thread takes only the
// queue lock; the delivery thread takes the delivery lock, then the queue
// lock for each dequeue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "DeviceControlClientInterface.h"
#include "ObjectBase/ParamValues.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Threads/Thread.h"

class DeviceCommunicationReceiver {
 public:
  // A packet of (descriptor, value) entries, on the delivery thread (or on
  // the caller's thread for a connection report).
  virtual int32_t ReceiveParamValues(const ZQ::ParamValues& packet) = 0;  // 0
  // Unused second form: E_FAIL.
  virtual int32_t ReceiveParamValues(int32_t kind, const ZQ::ParamValues& packet, void* context) = 0;  // 1

 protected:
  ~DeviceCommunicationReceiver() = default;
};

class LDeviceCommunicationThreadWorker : public ZQ::LThreadWorker {
 public:
  // The delivery step; param is the interface.
  ZQ::ZQRESULT Run(ZQ::RCPtr<ZQ::LRefCountedObject>& param) override;
};

class LDeviceCommunicationInterface : public virtual ZQ::LRefCountedObject {
 public:
  using DeviceList = std::vector<ZQ::Variant>;
  using Binding = ZQ::DeviceControlClientInterface;
  // Makes the binding for a library path (null: the library beside the
  // program). Tests put a scripted binding in its place.
  using BindingFactory = std::function<Binding*(const WCHAR* libraryPath)>;

  // Packets nested deeper than this are malformed.
  static constexpr int kMaxPacketDepth = 8;

  // The delivery thread starts and waits.
  LDeviceCommunicationInterface();
  // Delivery off (waiting for a running delivery), the device disconnected,
  // the binding destroyed (the library released and unloaded).
  ~LDeviceCommunicationInterface() override;

  // 1 when the binding exists already; else creates it from the installed
  // library path (or the library beside the program): 0, E_FAIL when it
  // cannot be made.
  virtual ZQ::ZQRESULT Open();  // 0
  virtual bool IsAvailable();   // 1
  // Hands the receiver a packet of one entry, id -4 = [value, connected],
  // under the state lock, on this thread. Reached only through the root
  // module, whose lock is taken first (lock order: root, then state).
  virtual bool ReportConnection(int64_t value);  // 2
  virtual void WaitForStateLock();               // 3
  virtual void Activate();                       // 4
  // out: the device ids the library lists. 0; E_FAIL when the library fails;
  // -1 without binding. out is emptied first.
  virtual int32_t FindDevices(const DeviceList& query, DeviceList& out);  // 5
  // Polls the remote list (mode 0) every 250 ms until it differs from list
  // (0, list updated) or timeoutMs has passed (1); E_FAIL when the library
  // fails, -1 without binding.
  virtual int32_t WaitForRemoteListChange(const DeviceList& query, DeviceList& list,
                                          uint32_t timeoutMs);  // 6
  // A full remote query (mode 1): the library's result; the list is set when
  // it is not negative.
  virtual int32_t FindRemoteDevices(const DeviceList& query, DeviceList& out);  // 7
  virtual int32_t Connect(const ZQ::Variant& deviceId);                         // 8
  virtual int32_t RequestParamRanges(const ZQ::ParamRanges& ranges);            // 9
  virtual int32_t RequestParamValues(const ZQ::ParamDescriptors& descriptors);  // 10
  virtual int32_t RequestParamValue(const ZQ::ParamDescriptor& descriptor);     // 11
  virtual int32_t GetParamRanges(void* a, void* b);                             // 12
  virtual int32_t GetParamValues(void* a, void* b);                             // 13
  // Without binding -2, -8, -9 and -10 are answered here.
  virtual int32_t GetParamValue(const ZQ::ParamDescriptor& descriptor, ZQ::Variant& out);          // 14
  virtual int32_t SetParamValue(const ZQ::ParamDescriptor& descriptor, const ZQ::Variant& value);  // 15
  virtual int32_t SetParamValues(const ZQ::ParamValues& packet);                                   // 16
  virtual bool IsDeviceConnected();                                                                // 17
  // The stored id; 0 when connected, else -3; -1 without binding.
  virtual int32_t GetDevice(ZQ::Variant& out);                                  // 18
  virtual int32_t Disconnect();                                                 // 19
  virtual int32_t GetDeviceInfo(const ZQ::Variant& deviceId, uint8_t* record);  // 20 (256 bytes)
  virtual int32_t GetDeviceText(ZQ::Variant& out);                              // 21
  virtual int32_t SetDeviceText(const ZQ::Variant& value);                      // 22
  virtual int32_t GetDeviceTypeIndex(int32_t& out);                             // 23

  // Drops the delivery thread and its reference to this interface.
  ZQ::ZQRESULT OnLastReference() override;

  void SetReceiver(DeviceCommunicationReceiver* receiver);
  // Off: returns once no delivery is in progress (never call it from inside
  // a delivery).
  void SetDelivery(bool on);

  // The library's packet callback: copies, queues, signals; never waits.
  static void __cdecl OnClientData(void* context, const ZQ::Variant* deviceId, const ZQ::Variant* packet);

  // The delivery step: every queued packet to the receiver, in order.
  void DeliverQueued();
  // A packet the receiver may walk: a blob of entries of three records each,
  // every record length at least 12 and inside its blob, no bytes left over,
  // nested at most kMaxPacketDepth deep.
  static bool IsWellFormedPacket(const ZQ::Variant& packet);

  // Same count and each id equal as a Variant.
  static bool SameDeviceList(const DeviceList& a, const DeviceList& b);

  // Tests and benchmarks.
  int GetQueuedCount() const;
  static void SetBindingFactory(BindingFactory factory);

 private:
  struct State;
  std::unique_ptr<State> state;
};
