// The side door of a process that uses the machine service: the service's
// devices, registered here as devices whose parameter calls are sent to the
// service, and a thread that hears the service's door and tells this
// door's listeners what changed.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "DeviceDoor.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"

namespace Sim {
namespace {

using namespace KrMachine;

// Both keys travel as one 32-byte field, model key first; TakeIdentity splits it at byte 16.
void PutIdentity(Writer& w, const DeviceIdentity& identity) {
  uint8_t bytes[32];
  std::memcpy(bytes, identity.modelKey.data(), 16);
  std::memcpy(bytes + 16, identity.instanceKey.data(), 16);
  w.Bytes(bytes, sizeof bytes);
}

// A field of another length marks the reader as failed, so a caller that ignores the result can
// still notice through the reader.
bool TakeIdentity(Reader& r, DeviceIdentity* identity) {
  std::string_view bytes = r.Bytes(32);
  if (bytes.size() != 32) {
    r.Fail();
    return false;
  }
  std::memcpy(identity->modelKey.data(), bytes.data(), 16);
  std::memcpy(identity->instanceKey.data(), bytes.data() + 16, 16);
  return true;
}

void PutValue(Writer& w, const DoorValue& value) {
  w.U32(static_cast<uint32_t>(value.type)).Bytes(value.bytes.data(), value.bytes.size());
}

// The bytes are copied out of the view, so the value does not depend on the frame's buffer.
DoorValue TakeValue(Reader& r) {
  DoorValue value;
  value.type = static_cast<int32_t>(r.U32());
  std::string_view bytes = r.Bytes(65536);
  value.bytes.assign(bytes.begin(), bytes.end());
  return value;
}

// One of the service's devices.
class RemoteDevice final : public DoorDevice {
 public:
  RemoteDevice(const DeviceIdentity& identity, bool attached) : identity_(identity), attached_(attached) {}
  DeviceIdentity Identity() const override { return identity_; }
  bool IsAttached() const override { return attached_; }
  void SetAttached(bool attached) { attached_ = attached; }

  // Sends identity, id and qualifier, and expects a result code and a value back. A failed call or
  // a malformed reply counts as hardware that is not there.
  int32_t GetParam(int32_t id, const DoorValue& qualifier, DoorValue* value) override {
    Writer w;
    PutIdentity(w, identity_);
    // Negative ids wrap and are cast back on reading: -240 travels as 4294967056.
    w.U32(static_cast<uint32_t>(id));
    PutValue(w, qualifier);
    std::vector<uint8_t> reply;
    if (!Call(kDoorGet, w.Data(), &reply)) return kDoorNotAttached;
    Reader r(reply);
    int32_t result = static_cast<int32_t>(r.U32());
    DoorValue answered = TakeValue(r);
    if (!r.Done()) return kDoorNotAttached;
    // Assigned only after the whole reply has been checked, so a malformed one leaves the caller's
    // value as it was. A well-formed reply overwrites it even when its result is a failure.
    if (value) *value = std::move(answered);
    return result;
  }

  int32_t SetParam(int32_t id, const DoorValue& qualifier, const DoorValue& value) override {
    Writer w;
    PutIdentity(w, identity_);
    w.U32(static_cast<uint32_t>(id));
    PutValue(w, qualifier);
    PutValue(w, value);
    std::vector<uint8_t> reply;
    if (!Call(kDoorSet, w.Data(), &reply)) return kDoorNotAttached;
    Reader r(reply);
    int32_t result = static_cast<int32_t>(r.U32());
    return r.Done() ? result : kDoorNotAttached;
  }

 private:
  const DeviceIdentity identity_;
  // Atomic because the thread in Hear changes it while clients ask IsAttached from theirs.
  std::atomic<bool> attached_;
};

// Pairs a device with its token, since events name a device by identity while the door's Notify
// calls take the token.
struct Registered {
  std::shared_ptr<RemoteDevice> device;
  DeviceDoor::Token token = 0;
};

// Applies what the service's door reports, until the service is gone.
void Hear(int fd, std::vector<Registered> devices) {
  // Waits here until ConnectRemoteDoor has returned, because that runs inside Instance()'s
  // call_once; events are therefore applied only after every device is registered.
  DeviceDoor& door = DeviceDoor::Instance();
  auto find = [&](const DeviceIdentity& identity) -> Registered* {
    for (auto& d : devices)
      if (d.device->Identity() == identity) return &d;
    return nullptr;
  };
  uint32_t kind = 0;
  std::vector<uint8_t> payload;
  // A failed read, a frame of another kind or a malformed payload ends the loop, and all three are
  // treated as the loss of the service.
  while (ReadFrame(fd, &kind, &payload) && kind == kDoorEvent) {
    Reader r(payload);
    uint32_t what = r.U32();
    DeviceIdentity identity;
    if (!TakeIdentity(r, &identity)) break;
    // Null for a device that was not in the first list. Its event is still parsed to the end, so a
    // malformed one is noticed, and then dropped.
    Registered* d = find(identity);
    if (what == 1) {
      bool attached = r.U32() != 0;
      if (!r.Done()) break;
      if (d) {
        // Set before the listeners are told, so IsAttached already agrees with what they hear.
        d->device->SetAttached(attached);
        door.NotifyAttachChanged(d->token, attached);
      }
    } else {
      uint32_t count = r.Count(12, 4096);
      std::vector<ParamChange> changes;
      for (uint32_t i = 0; i < count && r.Ok(); ++i) {
        ParamChange c;
        c.id = static_cast<int32_t>(r.U32());
        c.qualifier = TakeValue(r);
        c.value = TakeValue(r);
        changes.push_back(std::move(c));
      }
      // Listeners get all changes of a frame or none: nothing is passed on before the whole
      // payload has been read.
      if (!r.Done()) break;
      if (d) door.NotifyParamsChanged(d->token, changes);
    }
  }
  ::close(fd);
  // The service is gone: so is its hardware.
  for (auto& d : devices) {
    // Devices already reported as detached are passed over, so their listeners do not hear it
    // twice.
    if (!d.device->IsAttached()) continue;
    d.device->SetAttached(false);
    door.NotifyAttachChanged(d.token, false);
  }
}

}  // namespace

// Called once, when the door is first used.
void ConnectRemoteDoor(DeviceDoor& door) {
  // Without a machine service the door starts empty and is filled by Register calls in this
  // process.
  if (!Remote()) return;
  std::vector<uint8_t> reply;
  if (!Call(kDoorDevices, {}, &reply)) return;
  Reader r(reply);
  uint32_t count = r.Count(40, 64);
  std::vector<std::pair<DeviceIdentity, bool>> found;
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    DeviceIdentity identity;
    TakeIdentity(r, &identity);
    bool attached = r.U32() != 0;
    found.emplace_back(identity, attached);
  }
  // A malformed list registers nothing at all, not even the entries read before the error.
  if (!r.Done()) return;
  // Listening first, so no change between the list and the registration
  // goes unheard.
  int fd = Subscribe(kDoorListen);
  std::vector<Registered> devices;
  for (const auto& [identity, attached] : found) {
    Registered d;
    d.device = std::make_shared<RemoteDevice>(identity, attached);
    d.token = door.Register(d.device);
    devices.push_back(std::move(d));
  }
  // The thread takes over the descriptor, which Hear closes at its end, and its own list of the
  // devices.
  if (fd >= 0) std::thread(Hear, fd, std::move(devices)).detach();
}

}  // namespace Sim
