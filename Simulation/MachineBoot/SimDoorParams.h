// The device parameters a controller's side door serves (DeviceDoor.h), as
// the control panel numbers them: from its driver's device (what the control
// filter's handlers read and change) and from the controller itself (its
// direct monitoring).
//
//   2 buffer size (int32)          read, set: the driver's buffer size
//   3 buffer-size range            read: [int32 minimum, maximum, step]
//   4 sample rate (double)         read, set
//   6 clock source (int32)         read, set: the selected source
//   8 clock status (int32)         read: 1 locked, 0 no clock, 2 rate mismatch
//   9 streaming (bool)             read: a client streams
//  -8, -9, -10 (8-bit text)        read: device text, maker, model
//  -240, -241 (bool), -242 (24 bytes {double, double, int32})  read, set: the
//      input monitor on/off, its second switch, an input's two gains in dB;
//      the controller's monitor mix follows -240 and -242
//  -244 (8 bytes: two int32)       read: the driver's input and output latency
//
// Results are the door's (kDoorOk, kDoorUnknownParam, kDoorBadValue,
// kDoorNotAttached). The caller serialises the calls and makes them only
// while the controller's device is started.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "DeviceDoor.h"

namespace Sim {

class Machine;

class DoorParams {
 public:
  DoorParams(const Machine* machine, size_t controller) : machine_(machine), controller_(controller) {}

  int32_t Get(int32_t id, DoorValue* value);
  // The ids kept here (readable while the device is away).
  static bool IsStored(int32_t id) { return id == -8 || id == -9 || id == -10 || (id >= -242 && id <= -240); }
  int32_t Set(int32_t id, const DoorValue& value);

 private:
  const Machine* machine_;
  size_t controller_;
  bool monitor_ = false;
  bool monitor2_ = false;
  DoorValue gains_ = DoorValue::Of(8, std::array<uint8_t, 24>{}.data(), 24);
};

}  // namespace Sim
