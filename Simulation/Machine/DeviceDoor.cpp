/*
 * Keeps the registered devices and the listeners behind one mutex and turns each reported change
 * into calls on the listeners. A report arrives with a token, is resolved to the identity stored
 * at registration, and goes out through Dispatch, which copies the listener list and calls with
 * the mutex free. The mutex is not recursive, so a method has to leave its own lock scope before
 * it dispatches. Removing a listener is matched with calls in progress by a count in its entry and
 * a per-thread list of the calls that thread is inside.
 */
#include "DeviceDoor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace Sim {

std::string HexKey(const std::array<uint8_t, 16>& key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t b : key) {
    // Both nibbles are written even when the high one is zero, so 0x0A gives "0A" and 16 bytes
    // give 32 digits.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

namespace {

struct DeviceEntry {
  DeviceDoor::Token token;
  std::shared_ptr<DoorDevice> device;
  DeviceIdentity identity;
};

// Shared between the list and the snapshots in Dispatch, so an entry stays valid after
// RemoveListener has erased it.
struct ListenerEntry {
  DeviceDoor::Token token;
  DoorListener* listener;
  int running = 0;  // calls taken on (started or about to start); under the door's lock
  bool removed = false;
};

// The listener calls the current thread is inside (to let a listener remove
// itself without waiting for its own call).
thread_local std::vector<const ListenerEntry*> tlInside;

}  // namespace

struct DeviceDoor::Impl {
  mutable std::mutex mutex;
  std::condition_variable callEnded;
  Token nextToken = 1;
  std::vector<DeviceEntry> devices;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;

  // Calls fn on every listener, none of the door's locks held.
  template <class Fn>
  void Dispatch(Fn fn) {
    std::vector<std::shared_ptr<ListenerEntry>> targets;
    {
      std::lock_guard lock(mutex);
      targets = listeners;
      // Raised for the whole snapshot before the first call, so RemoveListener also waits for a
      // round that has not reached its entry yet.
      for (auto& t : targets) ++t->running;
    }
    for (auto& t : targets) {
      bool call;
      {
        std::lock_guard lock(mutex);
        // Asked again right before the call: a listener removed since the snapshot is skipped, but
        // its count still goes down below.
        call = !t->removed;
      }
      if (call) {
        tlInside.push_back(t.get());
        fn(*t->listener);
        tlInside.pop_back();
      }
      std::lock_guard lock(mutex);
      --t->running;
      callEnded.notify_all();
    }
  }

  bool IdentityOf(Token token, DeviceIdentity* identity) const {
    std::lock_guard lock(mutex);
    for (const DeviceEntry& d : devices) {
      if (d.token == token) {
        *identity = d.identity;
        return true;
      }
    }
    return false;
  }
};

void ConnectRemoteDoor(DeviceDoor& door);  // RemoteDoor.cpp

DeviceDoor& DeviceDoor::Instance() {
  // Never deleted, so a detached thread can still use the door while the process's statics are
  // being destroyed.
  static DeviceDoor* door = new DeviceDoor();
  // In a process that uses the machine service, its devices are this door's.
  static std::once_flag remote;
  // The door is passed in because calling Instance() from inside this call_once would deadlock.
  std::call_once(remote, [] { ConnectRemoteDoor(*door); });
  return *door;
}

DeviceDoor::DeviceDoor() : impl_(new Impl) {}
DeviceDoor::~DeviceDoor() { delete impl_; }

DeviceDoor::Token DeviceDoor::Register(std::shared_ptr<DoorDevice> device) {
  if (!device) return 0;
  // The device is asked before the mutex is taken, as it may hold locks of its own, and before the
  // pointer is moved into the list.
  DeviceIdentity identity = device->Identity();
  bool attached = device->IsAttached();
  Token token;
  {
    std::lock_guard lock(impl_->mutex);
    token = impl_->nextToken++;
    impl_->devices.push_back({token, std::move(device), identity});
  }
  if (attached) impl_->Dispatch([&](DoorListener& l) { l.OnAttachChanged(identity, true); });
  return token;
}

void DeviceDoor::Unregister(Token token) {
  std::shared_ptr<DoorDevice> device;
  DeviceIdentity identity;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = std::find_if(impl_->devices.begin(), impl_->devices.end(),
                           [&](const DeviceEntry& d) { return d.token == token; });
    if (it == impl_->devices.end()) return;
    device = std::move(it->device);
    identity = it->identity;
    impl_->devices.erase(it);
  }
  // The local pointer keeps the device alive for this question after its entry is gone.
  if (device->IsAttached()) impl_->Dispatch([&](DoorListener& l) { l.OnAttachChanged(identity, false); });
}

void DeviceDoor::NotifyAttachChanged(Token token, bool attached) {
  DeviceIdentity identity;
  // A token that is unknown or already unregistered ends the report silently.
  if (!impl_->IdentityOf(token, &identity)) return;
  impl_->Dispatch([&](DoorListener& l) { l.OnAttachChanged(identity, attached); });
}

void DeviceDoor::NotifyParamsChanged(Token token, const std::vector<ParamChange>& changes) {
  DeviceIdentity identity;
  if (changes.empty() || !impl_->IdentityOf(token, &identity)) return;
  impl_->Dispatch([&](DoorListener& l) { l.OnParamsChanged(identity, changes); });
}

std::vector<std::shared_ptr<DoorDevice>> DeviceDoor::Devices() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::shared_ptr<DoorDevice>> list;
  for (const DeviceEntry& d : impl_->devices) list.push_back(d.device);
  return list;
}

std::shared_ptr<DoorDevice> DeviceDoor::Find(const DeviceIdentity& identity) const {
  std::lock_guard lock(impl_->mutex);
  for (const DeviceEntry& d : impl_->devices)
    if (d.identity == identity) return d.device;
  return nullptr;
}

DeviceDoor::Token DeviceDoor::AddListener(DoorListener* listener) {
  if (!listener) return 0;
  std::lock_guard lock(impl_->mutex);
  // Devices and listeners draw from the same counter, which starts at 1, so 0 stays free for "no
  // token".
  Token token = impl_->nextToken++;
  impl_->listeners.push_back(std::make_shared<ListenerEntry>(ListenerEntry{token, listener}));
  return token;
}

void DeviceDoor::RemoveListener(Token token) {
  std::unique_lock lock(impl_->mutex);
  auto it = std::find_if(impl_->listeners.begin(), impl_->listeners.end(),
                         [&](const std::shared_ptr<ListenerEntry>& l) { return l->token == token; });
  if (it == impl_->listeners.end()) return;
  std::shared_ptr<ListenerEntry> entry = *it;
  impl_->listeners.erase(it);
  entry->removed = true;
  // Calls further up this thread's own stack cannot end while it waits here. With one such call
  // and none elsewhere, running and own are both 1 and the wait ends at once.
  int own = static_cast<int>(std::count(tlInside.begin(), tlInside.end(), entry.get()));
  impl_->callEnded.wait(lock, [&] { return entry->running <= own; });
}

void DeviceDoor::Clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->devices.clear();
}

}  // namespace Sim
