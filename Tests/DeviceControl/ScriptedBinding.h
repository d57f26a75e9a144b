// A scripted client library for the engine's tests: a binding whose 14
// calls answer from a script the test fills in and records what they were
// asked. The library's thread is the test's: Send calls the packet callback
// of the last connect, on the calling thread, as the library would on its
// own.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceCommunicationInterface.h"
#include "DeviceControlClientInterface.h"
#include "ObjectBase/ParamValues.h"

namespace EngineTest {

// Binding calls lock mutex while they read the answers and record themselves, since the engine's
// worker may call in while the test's thread works on the script. The mutex isn't recursive, so no
// method may call another locking one while holding it.
struct Script {
  std::mutex mutex;
  std::vector<ZQ::Variant> devices;  // DCX_FindDevices
  std::vector<ZQ::Variant> remote;   // DCX_FindRemoteDevices
  int32_t findResult = 0;            // DCX_FindDevices
  int32_t remoteResult = 0;          // DCX_FindRemoteDevices (mode 1; mode 0 answers 0)
  int32_t connectResult = 0;
  int32_t setResult = 0;                  // DCX_SetParamValue
  int32_t connected = 0;                  // DCX_IsDeviceConnected (0 = connected)
  bool attached = true;                   // byte 252 of the device record
  std::map<int32_t, ZQ::Variant> values;  // DCX_GetParamValue answers
  std::vector<std::string> calls;         // every call, in order
  std::vector<int32_t> setIds;            // DCX_SetParamValue's ids
  std::vector<ZQ::Variant> setValues;
  ZQ::ParamRanges lastRanges;
  ZQ::ParamDescriptors lastDescriptors;
  // The connect's callback and context.
  DCX_PacketCallback callback = nullptr;
  void* context = nullptr;
  ZQ::Variant connectedId;
  // Counts destroyed bindings; atomic because it is raised outside the mutex.
  std::atomic<int> releases{0};

  // Compares whole strings, so the mode belongs in the name: "DCX_FindRemoteDevices(0)" counts,
  // "DCX_FindRemoteDevices" alone gives 0.
  int Count(const std::string& call) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Empties only the records of calls and sets; the scripted answers, the connection and the last
  // requests stay.
  void ClearCalls() {
    std::lock_guard lock(mutex);
    calls.clear();
    setIds.clear();
    setValues.clear();
  }
  // A packet to the connection, on this thread.
  void Send(const ZQ::Variant& packet) {
    DCX_PacketCallback cb;
    void* ctx;
    ZQ::Variant id;
    {
      // Copy under the lock but call after releasing it: a callback that calls back into the
      // binding would otherwise deadlock.
      std::lock_guard lock(mutex);
      cb = callback;
      ctx = context;
      id = connectedId;
    }
    // Before a successful connect there is no callback and the packet is dropped. A disconnect
    // does not clear it, so the context must still be alive here.
    if (cb) cb(ctx, &id, &packet);
  }
  void SendValues(const std::vector<ZQ::ParamValue>& values) {
    ZQ::Variant packet;
    packet.PackParamValues(values.data(), static_cast<int32_t>(values.size()));
    Send(packet);
  }
};

inline ZQ::Variant PackList(const std::vector<ZQ::Variant>& list) {
  ZQ::Variant out;
  ZQ::Variant none;
  // An empty vector's data() may be null, so the empty list is packed from a dummy element with
  // count 0.
  if (list.empty())
    out.Pack(&none, 0);
  else
    out.Pack(list.data(), static_cast<int32_t>(list.size()));
  return out;
}

// Keeps a reference to the script, which must outlive every binding made from it.
class ScriptedBinding : public ZQ::DeviceControlClientInterface {
 public:
  explicit ScriptedBinding(Script& script)
      : ZQ::DeviceControlClientInterface(static_cast<const char*>("/nonexistent/ScriptedLibrary.dll")),
        s(script) {}
  ~ScriptedBinding() override {
    Log("DCX_ReleaseAll");
    ++s.releases;
  }

  int32_t FindDevices(const ZQ::Variant*, int32_t, ZQ::Variant* list) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_FindDevices");
    // The list is filled even when findResult is a failure, so a test can script both
    // independently.
    if (list) *list = PackList(s.devices);
    return s.findResult;
  }
  int32_t FindRemoteDevices(const ZQ::Variant*, int32_t, ZQ::Variant* list, int32_t mode) override {
    std::lock_guard lock(s.mutex);
    // Any mode other than 0 is recorded as (1). With remoteResult = 1, mode 0 still answers 0 and
    // mode 1 answers 1; both fill the list.
    s.calls.push_back(mode == 0 ? "DCX_FindRemoteDevices(0)" : "DCX_FindRemoteDevices(1)");
    if (list) *list = PackList(s.remote);
    return mode == 0 ? 0 : s.remoteResult;
  }
  int32_t ConnectDevice(const ZQ::Variant* id, PacketCallback callback, void* context) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_ConnectDevice");
    // A negative result keeps the callback of an earlier connect; zero and positive results
    // replace it.
    if (s.connectResult >= 0) {
      s.callback = callback;
      s.context = context;
      s.connectedId = *id;
    }
    return s.connectResult;
  }
  int32_t RequestParamRanges(const ZQ::Variant*, const ZQ::ParamRanges* ranges) override {
    std::lock_guard lock(s.mutex);
    // Requests are only recorded; values reach the engine when the test calls SendValues.
    s.calls.push_back("DCX_RequestParamRanges");
    if (ranges) s.lastRanges = *ranges;
    return 0;
  }
  int32_t RequestParamValues(const ZQ::Variant*, const ZQ::ParamDescriptors* d) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_RequestParamValues");
    if (d) s.lastDescriptors = *d;
    return 0;
  }
  int32_t RequestParamValue(const ZQ::Variant* id, const ZQ::ParamDescriptor* d) override {
    // Forwards as a list of one, so it is recorded as DCX_RequestParamValues. It takes no lock
    // itself because the forwarded call does.
    ZQ::ParamDescriptors one;
    one.Pack(d, 1);
    return RequestParamValues(id, &one);
  }
  int32_t GetParamRanges(const ZQ::Variant*, void*, void*) override { return Log("DCX_GetParamRanges"); }
  int32_t GetParamValues(const ZQ::Variant*, void*, void*) override { return Log("DCX_GetParamValues"); }
  int32_t GetParamValue(const ZQ::Variant*, const ZQ::ParamDescriptor* d, ZQ::Variant* value) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_GetParamValue");
    auto it = s.values.find(d->id);
    // An id missing from the script answers -1 and leaves the caller's value untouched.
    if (it == s.values.end()) return -1;
    *value = it->second;
    return 0;
  }
  int32_t SetParamValue(const ZQ::Variant*, const ZQ::ParamDescriptor* d, const ZQ::Variant* value) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_SetParamValue");
    // Recorded even when setResult is a failure. The script's values are not updated, so a later
    // GetParamValue doesn't see the set.
    s.setIds.push_back(d->id);
    s.setValues.push_back(*value);
    return s.setResult;
  }
  int32_t SetParamValues(const ZQ::Variant*, const ZQ::ParamValues*) override {
    return Log("DCX_SetParamValues");
  }
  bool IsDeviceConnected(const ZQ::Variant*) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_IsDeviceConnected");
    // The script's sense is inverted: connected = 1 makes this return false.
    return s.connected == 0;
  }
  int32_t DisconnectDevice(const ZQ::Variant*) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_DisconnectDevice");
    return 0;
  }
  int32_t GetDeviceInfo(const ZQ::Variant*, uint8_t* record) override {
    std::lock_guard lock(s.mutex);
    s.calls.push_back("DCX_GetDeviceInfo");
    // The caller's record must hold kDeviceInfoSize bytes; everything but the attached flag reads
    // 0.
    std::memset(record, 0, kDeviceInfoSize);
    record[kDeviceInfoAttached] = s.attached ? 1 : 0;
    return 0;
  }

 private:
  // Locks the mutex itself, so call it only without the lock held.
  int32_t Log(const char* call) {
    std::lock_guard lock(s.mutex);
    s.calls.push_back(call);
    return 0;
  }
  Script& s;
};

// While it lives, every communication interface opened binds the script.
class ScriptedLibrary {
 public:
  ScriptedLibrary() {
    // The factory is shared by all interfaces and captures this, so keep one library alive at a
    // time and don't move it. The requested path is ignored.
    LDeviceCommunicationInterface::SetBindingFactory(
        [this](const WCHAR*) -> ZQ::DeviceControlClientInterface* { return new ScriptedBinding(script); });
  }
  // Runs before script is destroyed, so no new binding can refer to a dead script.
  ~ScriptedLibrary() { LDeviceCommunicationInterface::SetBindingFactory(nullptr); }
  Script script;
};

}  // namespace EngineTest
