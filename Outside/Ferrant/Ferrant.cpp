// Ferrant on the simulated machine: devices are the driver's device states
// behind the machine's side door (Simulation/Machine/DeviceDoor.h); the
// library never opens the driver's control filter.
//
// One library state per process. A connection is a callback for one device
// identity; what the door reports for that identity (and the answers to
// requests) becomes a packet queued for the library's thread, which calls the
// callbacks one at a time in queue order. Lock order: the life lock (start
// and stop of the thread and of the door listener), then the door, then the
// state lock; the state lock is never held while calling the door or a
// callback.
//
// A connection that asked for parameters also hears, within 20 ms of the
// machine's clock (and at once after a set made through the library), when
// the device's buffer size, rate, clock source, clock status or streaming
// state changes: the library's thread looks at them while such a
// connection exists.
//
// The thread is joined when the library is released from outside its
// callbacks and when the module goes: no thread of the library outlives it.
// Released from inside one of its own callbacks, the library ends its
// connections and stops listening, but its thread stays (it cannot join
// itself) and serves the next connection.
#include "Ferrant.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DeviceDoor.h"
#include "FerrantTestHooks.h"
#include "ObjectBase/ParamValues.h"
#include "SimClock.h"
#include "windows.h"

namespace {

using Sim::DeviceDoor;
using Sim::DeviceIdentity;
using Sim::DoorValue;

constexpr int32_t kFail = -1;
constexpr int32_t kAttachedParam = -2;
constexpr uint32_t kIdLength = 65;  // two keys of 32 digits and '-'
// A request naming more parameters than this is refused (a range's count
// comes from the caller).
constexpr int64_t kMaxRequestIds = 65536;
// The parameters a connection that asked for values is told of when they
// change, and how often the library looks.
constexpr int32_t kWatchedIds[] = {2, 4, 6, 8, 9};
constexpr DWORD kWatchMs = 20;

// ---- test hooks

struct Hooks {
  std::mutex mutex;
  std::map<std::string, int32_t> failing;  // function -> calls left before the failing one
  std::atomic<uint32_t> delayMs{0};
  bool scriptedRemote = false;
  std::vector<ZQ::Variant> remote;

  // True when this call of the function is the one to fail.
  bool Fails(const char* function) {
    std::lock_guard lock(mutex);
    auto it = failing.find(function);
    if (it == failing.end()) return false;
    if (--it->second > 0) return false;
    failing.erase(it);
    return true;
  }
};
Hooks gHooks;

// ---- device ids

bool ParseKey(const char* text, std::array<uint8_t, 16>& key) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 16; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The identity an id names; false for anything but a well-formed id.
bool IdentityOf(const ZQ::Variant* id, DeviceIdentity* identity) {
  if (!id || id->GetType() != ZQ::Variant::kString || id->GetSize() != kIdLength + 1) return false;
  const char* text = id->GetString();
  if (!text || text[kIdLength] != 0 || text[32] != '-') return false;
  return ParseKey(text, identity->modelKey) && ParseKey(text + 33, identity->instanceKey);
}

ZQ::Variant IdOf(const DeviceIdentity& identity) {
  const std::string text = Sim::HexKey(identity.modelKey) + "-" + Sim::HexKey(identity.instanceKey);
  return ZQ::Variant(text.c_str());
}

// ---- values across the door

// False for a variant that claims bytes it has no memory for.
bool ToDoor(const ZQ::Variant& v, DoorValue* out) {
  uint32_t size = 0;
  const void* data = v.GetData(&size);
  int32_t type = v.GetType();
  if (type == ZQ::Variant::kReference || type == ZQ::Variant::kPointer) type = ZQ::Variant::kBytes;
  if (size > 0 && !data) return false;
  *out = DoorValue::Of(type, data, type == ZQ::Variant::kEmpty ? 0 : size);
  return true;
}

void FromDoor(const DoorValue& v, ZQ::Variant& out) {
  if (v.type == ZQ::Variant::kEmpty) {
    out.Clear();
    return;
  }
  if (v.bytes.size() > std::numeric_limits<uint32_t>::max()) {
    out.Clear();
    return;
  }
  out.Set(v.type, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
}

ZQ::ParamValue ToParamValue(const Sim::ParamChange& change) {
  ZQ::ParamValue value;
  value.id = change.id;
  FromDoor(change.value, value.value);
  FromDoor(change.qualifier, value.descriptor);
  return value;
}

// packet becomes the values (an empty blob for none).
bool PackValues(const std::vector<ZQ::ParamValue>& values, ZQ::Variant& packet) {
  if (values.empty()) {
    ZQ::Variant none;
    return packet.Pack(&none, 0) >= 0;
  }
  return packet.PackParamValues(values.data(), static_cast<int32_t>(values.size())) >= 0;
}

// The descriptors a request names, from ranges or from descriptors; false
// for a malformed packet or one naming too many parameters.
bool DescriptorsOfRanges(const ZQ::ParamRanges& ranges, std::vector<ZQ::ParamDescriptor>* out) {
  const int32_t n = ranges.GetCount();
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t first = 0, count = 0;
    if (ranges.GetAt(i, first, count) != 0) return false;
    if (count <= 0) continue;
    const int64_t last = int64_t{first} + count - 1;
    total += count;
    if (last > std::numeric_limits<int32_t>::max() || total > kMaxRequestIds) return false;
    for (int64_t id = first; id <= last; ++id) out->emplace_back(static_cast<int32_t>(id));
  }
  return true;
}

bool DescriptorsOf(const ZQ::ParamDescriptors& descriptors, std::vector<ZQ::ParamDescriptor>* out) {
  const int32_t n = descriptors.GetCount();
  if (n > kMaxRequestIds) return false;
  for (int32_t i = 0; i < n; ++i) {
    ZQ::ParamDescriptor d;
    if (descriptors.GetAt(i, d) != 0) return false;
    out->push_back(d);
  }
  return true;
}

// Reads what the device has of the descriptors.
bool ReadValues(Sim::DoorDevice& device, const std::vector<ZQ::ParamDescriptor>& descriptors,
                std::vector<ZQ::ParamValue>* values) {
  for (const ZQ::ParamDescriptor& d : descriptors) {
    DoorValue qualifier, value;
    if (!ToDoor(d.qualifier, &qualifier)) return false;
    if (device.GetParam(d.id, qualifier, &value) != Sim::kDoorOk) continue;
    ZQ::ParamValue entry;
    entry.id = d.id;
    FromDoor(value, entry.value);
    entry.descriptor = d.qualifier;
    values->push_back(entry);
  }
  return true;
}

// ---- the library state

class Library final : public Sim::DoorListener {
 public:
  ~Library() override {
    Release();
    // Unloaded from inside one of its own callbacks: the thread is this one.
    if (thread_.joinable()) thread_.detach();
    if (wake_) CloseHandle(wake_);
    if (idle_) CloseHandle(idle_);
  }

  int32_t Connect(const DeviceIdentity& identity, DCX_PacketCallback callback, void* context) {
    // A second connect of an id with the same callback replaces the first
    // (clients of one process share the library: each, with its own
    // callback, keeps its own connection).
    Replace(identity, callback);
    std::lock_guard life(lifeLock_);
    if (!Start()) return kFail;
    std::lock_guard lock(stateLock_);
    connections_[nextSerial_++] = Connection{IdOf(identity), identity, callback, context, {}};
    return 0;
  }

  // Ends the connection of the identity with that callback.
  void Replace(const DeviceIdentity& identity, DCX_PacketCallback callback) {
    std::unique_lock lock(stateLock_);
    std::vector<uint64_t> ended;
    for (auto it = connections_.begin(); it != connections_.end();) {
      const Connection& c = it->second;
      if (c.identity == identity && c.callback == callback) {
        DropLocked(it->first);
        ended.push_back(it->first);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) WaitCallbacksLocked(lock, ended);
  }

  // True when the identity was connected.
  bool Disconnect(const DeviceIdentity& identity) {
    std::unique_lock lock(stateLock_);
    std::vector<uint64_t> ended;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second.identity == identity) {
        DropLocked(it->first);
        ended.push_back(it->first);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (ended.empty()) return false;
    WaitCallbacksLocked(lock, ended);
    return true;
  }

  bool IsConnected(const DeviceIdentity& identity) {
    std::lock_guard lock(stateLock_);
    for (const auto& [serial, c] : connections_)
      if (c.identity == identity) return true;
    return false;
  }

  // Queues a packet for every connection of the identity.
  void Deliver(const DeviceIdentity& identity, const ZQ::Variant& packet) {
    bool queued = false;
    {
      std::lock_guard lock(stateLock_);
      for (const auto& [serial, c] : connections_) {
        if (!(c.identity == identity)) continue;
        queue_.push_back(Delivery{serial, packet});
        queued = true;
      }
    }
    if (queued) SetEvent(wake_);
  }

  // Queues a packet for every connection.
  void DeliverAll(const ZQ::Variant& packet) {
    bool queued = false;
    {
      std::lock_guard lock(stateLock_);
      for (const auto& [serial, c] : connections_) {
        queue_.push_back(Delivery{serial, packet});
        queued = true;
      }
    }
    if (queued) SetEvent(wake_);
  }

  // The connections of the identity that asked for descriptors watch those
  // of them that are watched, from the values the device has now.
  void Watch(const DeviceIdentity& identity, const std::vector<ZQ::ParamDescriptor>& asked) {
    auto device = DeviceDoor::Instance().Find(identity);
    if (!device) return;
    std::map<int32_t, DoorValue> now;
    for (const ZQ::ParamDescriptor& d : asked) {
      if (!d.qualifier.IsEmpty() ||
          std::find(std::begin(kWatchedIds), std::end(kWatchedIds), d.id) == std::end(kWatchedIds))
        continue;
      DoorValue v;
      if (device->GetParam(d.id, DoorValue(), &v) == Sim::kDoorOk) now[d.id] = v;
    }
    if (now.empty()) return;
    {
      std::lock_guard lock(stateLock_);
      for (auto& [serial, c] : connections_)
        if (c.identity == identity)
          for (const auto& [id, v] : now) c.watched.emplace(id, v);
    }
    SetEvent(wake_);  // the thread now looks every kWatchMs
  }

  // Tells every watching connection (of the identity, or all) what changed.
  // The door is read without the state lock.
  void CheckWatched(const DeviceIdentity* only) {
    struct Look {
      uint64_t serial;
      DeviceIdentity identity;
      std::map<int32_t, DoorValue> watched;
    };
    std::vector<Look> looks;
    {
      std::lock_guard lock(stateLock_);
      for (const auto& [serial, c] : connections_)
        if (!c.watched.empty() && (!only || c.identity == *only))
          looks.push_back({serial, c.identity, c.watched});
    }
    for (Look& look : looks) {
      auto device = DeviceDoor::Instance().Find(look.identity);
      if (!device || !device->IsAttached()) continue;
      std::vector<ZQ::ParamValue> changed;
      std::map<int32_t, DoorValue> now;
      for (const auto& [id, last] : look.watched) {
        DoorValue v;
        if (device->GetParam(id, DoorValue(), &v) != Sim::kDoorOk || v == last) continue;
        now[id] = v;
        ZQ::ParamValue entry;
        entry.id = id;
        FromDoor(v, entry.value);
        changed.push_back(entry);
      }
      ZQ::Variant packet;
      if (changed.empty() || !PackValues(changed, packet)) continue;
      std::lock_guard lock(stateLock_);
      auto c = connections_.find(look.serial);
      if (c == connections_.end()) continue;
      for (const auto& [id, v] : now) c->second.watched[id] = v;
      queue_.push_back(Delivery{look.serial, packet});
      SetEvent(wake_);
    }
  }

  // The callbacks are waited for before the life lock is taken, so that a
  // callback may still connect meanwhile (that connection ends here too).
  void Release() {
    EndConnections();
    std::lock_guard life(lifeLock_);
    EndConnections();
    Stop();
  }

  void OnAttachChanged(const DeviceIdentity& device, bool attached) override {
    ZQ::Variant packet;
    if (packet.PackParamValue(ZQ::ParamDescriptor(kAttachedParam), ZQ::Variant(attached)) >= 0)
      Deliver(device, packet);
  }

  void OnParamsChanged(const DeviceIdentity& device, const std::vector<Sim::ParamChange>& changes) override {
    std::vector<ZQ::ParamValue> values;
    for (const Sim::ParamChange& c : changes) values.push_back(ToParamValue(c));
    ZQ::Variant packet;
    if (!values.empty() && PackValues(values, packet)) Deliver(device, packet);
  }

 private:
  struct Connection {
    ZQ::Variant id;
    DeviceIdentity identity;
    DCX_PacketCallback callback = nullptr;
    void* context = nullptr;
    std::map<int32_t, DoorValue> watched;  // id -> the value last told (empty: not watching)
  };
  struct Delivery {
    uint64_t connection;
    ZQ::Variant packet;
  };

  void EndConnections() {
    std::unique_lock lock(stateLock_);
    connections_.clear();
    queue_.clear();
    WaitCallbacksLocked(lock, {});
  }

  // True inside a callback of the library's thread.
  static bool InCallback() { return tlInCallback; }

  // Removes the queued packets of a connection.
  void DropLocked(uint64_t serial) {
    for (auto it = queue_.begin(); it != queue_.end();)
      it = it->connection == serial ? queue_.erase(it) : it + 1;
  }

  // Waits until no callback of the ended connections runs (all connections
  // when none are named); the one the caller is inside is not waited for.
  // The connections are gone already, so none of their callbacks can start.
  void WaitCallbacksLocked(std::unique_lock<std::mutex>& lock, const std::vector<uint64_t>& ended) {
    if (InCallback()) return;
    auto isEnded = [&] {
      if (running_ == 0) return false;
      if (ended.empty()) return true;
      for (uint64_t serial : ended)
        if (serial == running_) return true;
      return false;
    };
    while (isEnded()) {
      lock.unlock();
      WaitForSingleObject(idle_, INFINITE);
      lock.lock();
    }
  }

  // Under the life lock. The thread is a joinable thread of our own (a
  // platform thread could still be ending after its handle is signalled),
  // counted as an activity of the machine's clock while it is not waiting,
  // as the platform's threads are.
  bool Start() {
    if (!wake_) wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!idle_) idle_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!wake_ || !idle_) return false;
    if (!thread_.joinable()) {
      Sim::Clock& clock = Sim::Clock::Instance();
      clock.HandActivity();
      {
        std::lock_guard lock(stateLock_);
        stopping_ = false;
      }
      try {
        thread_ = std::thread([this] {
          Sim::Clock::Instance().TakeActivity();
          Run();
          Sim::Clock::Instance().EndActivity();
        });
      } catch (const std::system_error&) {
        clock.WithdrawActivity();
        return false;
      }
    }
    if (!listener_) listener_ = DeviceDoor::Instance().AddListener(this);
    return true;
  }

  // Under the life lock. From inside a callback only the listener goes: the
  // thread is the caller's own.
  void Stop() {
    if (listener_) DeviceDoor::Instance().RemoveListener(listener_);
    listener_ = 0;
    if (InCallback() || !thread_.joinable()) return;
    {
      std::lock_guard lock(stateLock_);
      stopping_ = true;
    }
    SetEvent(wake_);
    thread_.join();
  }

  // Delivers until stopped.
  bool AnyWatching() {
    std::lock_guard lock(stateLock_);
    for (const auto& [serial, c] : connections_)
      if (!c.watched.empty()) return true;
    return false;
  }

  void Run() {
    for (;;) {
      const bool watching = AnyWatching();
      WaitForSingleObject(wake_, watching ? kWatchMs : INFINITE);
      if (watching) CheckWatched(nullptr);
      for (;;) {
        ZQ::Variant id, packet;
        DCX_PacketCallback callback = nullptr;
        void* context = nullptr;
        {
          std::lock_guard lock(stateLock_);
          if (stopping_) return;
          while (!queue_.empty() && !callback) {
            Delivery d = std::move(queue_.front());
            queue_.pop_front();
            auto c = connections_.find(d.connection);
            if (c == connections_.end()) continue;
            id = c->second.id;
            packet = d.packet;
            callback = c->second.callback;
            context = c->second.context;
            running_ = d.connection;
            ResetEvent(idle_);
          }
          if (!callback) break;
        }
        if (const uint32_t delay = gHooks.delayMs.load()) Sleep(delay);
        tlInCallback = true;
        callback(context, &id, &packet);
        tlInCallback = false;
        std::lock_guard lock(stateLock_);
        running_ = 0;
        SetEvent(idle_);
      }
    }
  }

  static thread_local bool tlInCallback;

  std::mutex lifeLock_;
  std::mutex stateLock_;
  std::map<uint64_t, Connection> connections_;
  std::deque<Delivery> queue_;
  uint64_t nextSerial_ = 1;
  uint64_t running_ = 0;   // the connection whose callback runs now
  bool stopping_ = false;  // under the state lock
  std::thread thread_;     // under the life lock
  HANDLE wake_ = nullptr;
  HANDLE idle_ = nullptr;
  DeviceDoor::Token listener_ = 0;
};

thread_local bool Library::tlInCallback = false;

// Ends with the module: an unloaded library leaves no thread behind.
Library gLibrary;

std::shared_ptr<Sim::DoorDevice> DeviceOf(const ZQ::Variant* id) {
  DeviceIdentity identity;
  if (!IdentityOf(id, &identity)) return nullptr;
  return DeviceDoor::Instance().Find(identity);
}

int32_t ListDevices(const ZQ::Variant* query, int32_t queryCount, ZQ::Variant* list) {
  if (!list || queryCount < 0 || (queryCount > 0 && !query)) return kFail;
  std::vector<ZQ::Variant> ids;
  for (const auto& device : DeviceDoor::Instance().Devices()) {
    ZQ::Variant id = IdOf(device->Identity());
    bool listed = false;
    for (const ZQ::Variant& other : ids) listed = listed || other == id;
    if (!listed) ids.push_back(id);
  }
  ZQ::Variant none;
  const int32_t r =
      ids.empty() ? list->Pack(&none, 0) : list->Pack(ids.data(), static_cast<int32_t>(ids.size()));
  return r >= 0 ? 0 : kFail;
}

// Answers a request for a connected device: the values it has.
int32_t ReadRequest(const ZQ::Variant* id, const std::vector<ZQ::ParamDescriptor>& descriptors,
                    std::vector<ZQ::ParamValue>* values) {
  auto device = DeviceOf(id);
  if (!device) return kFail;
  return ReadValues(*device, descriptors, values) ? 0 : kFail;
}

int32_t QueueRequest(const ZQ::Variant* id, const std::vector<ZQ::ParamDescriptor>& descriptors) {
  DeviceIdentity identity;
  if (!IdentityOf(id, &identity) || !gLibrary.IsConnected(identity)) return kFail;
  std::vector<ZQ::ParamValue> values;
  if (ReadRequest(id, descriptors, &values) != 0) return kFail;
  ZQ::Variant packet;
  if (!values.empty()) {
    if (!PackValues(values, packet)) return kFail;
    gLibrary.Deliver(identity, packet);
  }
  gLibrary.Watch(identity, descriptors);
  return 0;
}

int32_t AnswerRequest(const ZQ::Variant* id, const std::vector<ZQ::ParamDescriptor>& descriptors, void* out) {
  if (!out) return kFail;
  std::vector<ZQ::ParamValue> values;
  if (ReadRequest(id, descriptors, &values) != 0) return kFail;
  return PackValues(values, *static_cast<ZQ::ParamValues*>(out)) ? 0 : kFail;
}

}  // namespace

FERRANT_API int32_t __cdecl DCX_FindDevices(const ZQ::Variant* query, int32_t queryCount, ZQ::Variant* list) {
  if (gHooks.Fails("DCX_FindDevices")) return kFail;
  return ListDevices(query, queryCount, list);
}

FERRANT_API int32_t __cdecl DCX_FindRemoteDevices(const ZQ::Variant* query, int32_t queryCount,
                                                  ZQ::Variant* list, int32_t /*mode*/) {
  if (gHooks.Fails("DCX_FindRemoteDevices")) return kFail;
  {
    std::lock_guard lock(gHooks.mutex);
    if (gHooks.scriptedRemote) {
      if (!list || queryCount < 0 || (queryCount > 0 && !query)) return kFail;
      ZQ::Variant none;
      const auto& ids = gHooks.remote;
      const int32_t r =
          ids.empty() ? list->Pack(&none, 0) : list->Pack(ids.data(), static_cast<int32_t>(ids.size()));
      return r >= 0 ? 0 : kFail;
    }
  }
  return ListDevices(query, queryCount, list);
}

FERRANT_API int32_t __cdecl DCX_ConnectDevice(const ZQ::Variant* deviceId, DCX_PacketCallback callback,
                                              void* context) {
  if (gHooks.Fails("DCX_ConnectDevice")) return kFail;
  DeviceIdentity identity;
  if (!callback || !IdentityOf(deviceId, &identity) || !DeviceDoor::Instance().Find(identity)) return kFail;
  return gLibrary.Connect(identity, callback, context);
}

FERRANT_API int32_t __cdecl DCX_RequestParamRanges(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamRanges* ranges) {
  if (gHooks.Fails("DCX_RequestParamRanges")) return kFail;
  std::vector<ZQ::ParamDescriptor> descriptors;
  if (!ranges || !DescriptorsOfRanges(*ranges, &descriptors)) return kFail;
  return QueueRequest(deviceId, descriptors);
}

FERRANT_API int32_t __cdecl DCX_RequestParamValues(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamDescriptors* descriptors) {
  if (gHooks.Fails("DCX_RequestParamValues")) return kFail;
  std::vector<ZQ::ParamDescriptor> list;
  if (!descriptors || !DescriptorsOf(*descriptors, &list)) return kFail;
  return QueueRequest(deviceId, list);
}

FERRANT_API int32_t __cdecl DCX_GetParamRanges(const ZQ::Variant* deviceId, void* a, void* b) {
  if (gHooks.Fails("DCX_GetParamRanges")) return kFail;
  std::vector<ZQ::ParamDescriptor> descriptors;
  if (!a || !DescriptorsOfRanges(*static_cast<const ZQ::ParamRanges*>(a), &descriptors)) return kFail;
  return AnswerRequest(deviceId, descriptors, b);
}

FERRANT_API int32_t __cdecl DCX_GetParamValues(const ZQ::Variant* deviceId, void* a, void* b) {
  if (gHooks.Fails("DCX_GetParamValues")) return kFail;
  std::vector<ZQ::ParamDescriptor> list;
  if (!a || !DescriptorsOf(*static_cast<const ZQ::ParamDescriptors*>(a), &list)) return kFail;
  return AnswerRequest(deviceId, list, b);
}

FERRANT_API int32_t __cdecl DCX_GetParamValue(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor, ZQ::Variant* value) {
  if (gHooks.Fails("DCX_GetParamValue")) return kFail;
  if (!descriptor || !value) return kFail;
  value->Clear();
  auto device = DeviceOf(deviceId);
  DoorValue qualifier, result;
  if (!device || !ToDoor(descriptor->qualifier, &qualifier)) return kFail;
  const int32_t r = device->GetParam(descriptor->id, qualifier, &result);
  if (r == Sim::kDoorOk) FromDoor(result, *value);
  return r;
}

FERRANT_API int32_t __cdecl DCX_SetParamValue(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor,
                                              const ZQ::Variant* value) {
  if (gHooks.Fails("DCX_SetParamValue")) return kFail;
  if (!descriptor || !value) return kFail;
  auto device = DeviceOf(deviceId);
  DoorValue qualifier, door;
  if (!device || !ToDoor(descriptor->qualifier, &qualifier) || !ToDoor(*value, &door)) return kFail;
  const int32_t r = device->SetParam(descriptor->id, qualifier, door);
  if (r == Sim::kDoorOk) {
    const DeviceIdentity identity = device->Identity();
    gLibrary.CheckWatched(&identity);  // what the set changed, pushed at once
  }
  return r;
}

FERRANT_API int32_t __cdecl DCX_SetParamValues(const ZQ::Variant* deviceId, const ZQ::ParamValues* packet) {
  if (gHooks.Fails("DCX_SetParamValues")) return kFail;
  if (!packet) return kFail;
  auto device = DeviceOf(deviceId);
  if (!device) return kFail;
  struct Entry {
    int32_t id;
    DoorValue qualifier, value;
  };
  std::vector<Entry> entries;
  const int32_t n = packet->GetCount();
  for (int32_t i = 0; i < n; ++i) {
    ZQ::ParamValue v;
    Entry e;
    if (packet->GetAt(i, v) != 0 || !ToDoor(v.descriptor, &e.qualifier) || !ToDoor(v.value, &e.value))
      return kFail;
    e.id = v.id;
    entries.push_back(std::move(e));
  }
  int32_t result = 0;
  for (const Entry& e : entries) {
    const int32_t r = device->SetParam(e.id, e.qualifier, e.value);
    if (r < 0 && result == 0) result = r;
  }
  return result;
}

FERRANT_API int32_t __cdecl DCX_DisconnectDevice(const ZQ::Variant* deviceId) {
  if (gHooks.Fails("DCX_DisconnectDevice")) return kFail;
  DeviceIdentity identity;
  if (!IdentityOf(deviceId, &identity)) return kFail;
  return gLibrary.Disconnect(identity) ? 0 : kFail;
}

FERRANT_API int32_t __cdecl DCX_IsDeviceConnected(const ZQ::Variant* deviceId) {
  if (gHooks.Fails("DCX_IsDeviceConnected")) return kFail;
  DeviceIdentity identity;
  if (!IdentityOf(deviceId, &identity) || !gLibrary.IsConnected(identity)) return kFail;
  auto device = DeviceDoor::Instance().Find(identity);
  return device && device->IsAttached() ? 0 : 1;
}

FERRANT_API int32_t __cdecl DCX_GetDeviceInfo(const ZQ::Variant* deviceId, uint8_t* record) {
  if (gHooks.Fails("DCX_GetDeviceInfo")) return kFail;
  if (!record) return kFail;
  auto device = DeviceOf(deviceId);
  if (!device) return kFail;
  const DeviceIdentity identity = device->Identity();
  std::memset(record, 0, DCX_DEVICE_INFO_SIZE);
  std::memcpy(record, identity.modelKey.data(), 16);
  std::memcpy(record + 152, identity.instanceKey.data(), 16);
  record[DCX_DEVICE_INFO_ATTACHED] = device->IsAttached() ? 1 : 0;
  return 0;
}

FERRANT_API int32_t __cdecl DCX_ReleaseAll() {
  gLibrary.Release();
  return 0;
}

// ---- test hooks (FerrantTestHooks.h)

FERRANT_API void FerrantTest_Flood(int32_t id, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    ZQ::Variant packet;
    if (packet.PackParamValue(ZQ::ParamDescriptor(id), ZQ::Variant(i)) >= 0) gLibrary.DeliverAll(packet);
  }
}

FERRANT_API void FerrantTest_SendRaw(const void* bytes, uint32_t size) {
  ZQ::Variant packet;
  if (packet.Set(ZQ::Variant::kPacked, bytes, size) >= 0) gLibrary.DeliverAll(packet);
}

FERRANT_API void FerrantTest_DelayCallbacks(uint32_t milliseconds) { gHooks.delayMs = milliseconds; }

FERRANT_API void FerrantTest_FailCall(const char* function, int32_t nth) {
  if (!function) return;
  std::lock_guard lock(gHooks.mutex);
  if (nth <= 0)
    gHooks.failing.erase(function);
  else
    gHooks.failing[function] = nth;
}

FERRANT_API void FerrantTest_SetRemoteDevices(const ZQ::Variant* ids, int32_t count) {
  std::lock_guard lock(gHooks.mutex);
  gHooks.scriptedRemote = count >= 0;
  gHooks.remote.clear();
  for (int32_t i = 0; ids && i < count; ++i) gHooks.remote.push_back(ids[i]);
}
