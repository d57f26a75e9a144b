// The simulated machine's side door to the device state of its controllers.
//
// There is one state record per controller (identity, whether the hardware
// is attached now, the device parameters). The device-control client
// libraries of this machine work on it through this door, without holding a
// filter handle (the ASIO driver opens the control filter with no sharing).
//
// The simulated machine (SimMachine.h) registers each controller's state
// here, over what the driver's device offers, and reports what changes
// (attached or not) through the Notify calls; the driver itself knows
// nothing of the door. Clients find the devices, read and write their
// parameters through DoorDevice, and hear the changes through a
// DoorListener. Everything here is process-wide (a shared library): one door
// per simulated machine. In a process that uses the machine service
// (kr_machine_link.h) the door holds the service's devices: their parameter
// calls go to the service, and the service's door's changes reach this
// door's listeners (all of them detached when the service goes).
//
// Values cross the door as a type code and raw bytes, with the codes of the
// framework's variant: 1 bool (1 byte), 2 int32, 3 int64, 4 float, 5 double
// (little-endian, 4 or 8 bytes), 8 bytes, 9 8-bit text with its zero, 10 a
// record blob; 0 is no value.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

struct DoorValue {
  int32_t type = 0;
  std::vector<uint8_t> bytes;

  static DoorValue Bool(bool v) { return Of(1, &v, 1); }
  static DoorValue Int32(int32_t v) { return Of(2, &v, sizeof v); }
  static DoorValue Double(double v) { return Of(5, &v, sizeof v); }
  static DoorValue Of(int32_t type, const void* data, size_t size) {
    DoorValue value;
    value.type = type;
    if (size) value.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return value;
  }
  bool operator==(const DoorValue&) const = default;
};

// What names a device to its clients: two 16-byte keys. The first names the
// device's model sub-key of the driver's registry key, the second its
// instance below that model's "Instances".
struct DeviceIdentity {
  std::array<uint8_t, 16> modelKey{};
  std::array<uint8_t, 16> instanceKey{};
  bool operator==(const DeviceIdentity&) const = default;
};

// A key as 32 upper-case hexadecimal digits, high nibble first.
std::string HexKey(const std::array<uint8_t, 16>& key);

struct ParamChange {
  int32_t id = 0;
  DoorValue qualifier;  // type 0 for plain parameters
  DoorValue value;
};

// Parameter results: 0 success, negative failure.
enum : int32_t {
  kDoorOk = 0,
  kDoorUnknownParam = -1,  // no such parameter
  kDoorBadValue = -2,      // the value has the wrong type or size
  kDoorNotAttached = -3,   // the hardware is not there
};

// Implemented by the driver's device state (and by test fakes). Called from
// any thread; the calls must not block for long.
class DoorDevice {
 public:
  virtual ~DoorDevice() = default;
  // Fixed for as long as the device is registered.
  virtual DeviceIdentity Identity() const = 0;
  virtual bool IsAttached() const = 0;
  virtual int32_t GetParam(int32_t id, const DoorValue& qualifier, DoorValue* value) = 0;
  virtual int32_t SetParam(int32_t id, const DoorValue& qualifier, const DoorValue& value) = 0;
};

// Called on the thread that reports the change, without any door lock held
// (the device may hold its own locks). A listener only copies and queues: it
// must not block, and must call neither the door nor a device.
class DoorListener {
 public:
  virtual ~DoorListener() = default;
  virtual void OnAttachChanged(const DeviceIdentity& device, bool attached) = 0;
  virtual void OnParamsChanged(const DeviceIdentity& device, const std::vector<ParamChange>& changes) = 0;
};

class DeviceDoor {
 public:
  using Token = uint64_t;  // 0 is no token

  static DeviceDoor& Instance();

  // Device side. Register tells the listeners that the device is attached
  // when it says so; Unregister that it is gone (when it was attached).
  Token Register(std::shared_ptr<DoorDevice> device);
  void Unregister(Token device);
  void NotifyAttachChanged(Token device, bool attached);
  void NotifyParamsChanged(Token device, const std::vector<ParamChange>& changes);

  // Client side. The registered devices in registration order; the first
  // registered device of an identity.
  std::vector<std::shared_ptr<DoorDevice>> Devices() const;
  std::shared_ptr<DoorDevice> Find(const DeviceIdentity& identity) const;

  // After RemoveListener returns no call of that listener runs or starts
  // (a listener removing itself from inside its own call is not waited for).
  Token AddListener(DoorListener* listener);
  void RemoveListener(Token listener);

  // Tests: forget every device (listeners stay).
  void Clear();

  DeviceDoor(const DeviceDoor&) = delete;
  DeviceDoor& operator=(const DeviceDoor&) = delete;

 private:
  DeviceDoor();
  ~DeviceDoor();
  struct Impl;
  Impl* impl_;
};

}  // namespace Sim
