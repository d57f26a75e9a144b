/*
 * Answers the door's parameter calls for one controller. Names, monitor switches and gains are
 * handled first from constants and members, so they work with no driver device present; the other
 * ids go to the driver's device, held by its remove lock for the length of the call. Values are
 * checked for type and size before they are used, and driver status codes are mapped to the door's
 * result codes.
 */
#include "SimDoorParams.h"

#include <cmath>
#include <cstring>
#include <string>

#include "DeviceObject.h"
#include "DriverControlProtocol.h"
#include "SimMachine.h"

namespace Sim {

namespace {

enum : int32_t {
  kTypeBool = 1,
  kTypeInt32 = 2,
  kTypeDouble = 5,
  kTypeBytes = 8,
  kTypeText = 9,
  kTypePacked = 10,
};
// Two doubles at offsets 0 and 8 and an int32 at 16; the last four bytes are carried along but not
// read.
constexpr size_t kGainsBytes = 24;

// The size includes the closing zero, so "KR4400" takes 7 bytes.
DoorValue Text(const std::string& s) { return DoorValue::Of(kTypeText, s.c_str(), s.size() + 1); }

// A record blob of int32 records: [length][0][type][payload] each.
DoorValue PackedInts(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> blob;
  for (int32_t v : values) {
    // The length counts the 12 header bytes and the 4 of the payload, so three values make a blob
    // of 48 bytes.
    const int32_t header[3] = {16, 0, kTypeInt32};
    const auto* h = reinterpret_cast<const uint8_t*>(header);
    blob.insert(blob.end(), h, h + sizeof header);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    blob.insert(blob.end(), p, p + 4);
  }
  return DoorValue::Of(kTypePacked, blob.data(), blob.size());
}

bool ReadInt32(const DoorValue& v, int32_t* out) {
  if (v.type != kTypeInt32 || v.bytes.size() != 4) return false;
  std::memcpy(out, v.bytes.data(), 4);
  return true;
}

// Also takes an int32, so a client may send 44100 in either type. Infinity and NaN are refused,
// though out has been written by then.
bool ReadDouble(const DoorValue& v, double* out) {
  if (v.type == kTypeDouble && v.bytes.size() == 8) {
    std::memcpy(out, v.bytes.data(), 8);
    return std::isfinite(*out);
  }
  int32_t i = 0;
  if (!ReadInt32(v, &i)) return false;
  *out = i;
  return true;
}

bool ReadBool(const DoorValue& v, bool* out) {
  if (v.type != kTypeBool || v.bytes.size() != 1) return false;
  *out = v.bytes[0] != 0;
  return true;
}

// The driver's device, held by its remove lock while it lives.
class DriverHold {
 public:
  // Left null when there is no device or the lock is refused, so the destructor releases only a
  // lock that was acquired.
  explicit DriverHold(DeviceObject* device)
      : device_(device && device->AcquireDeviceRemoveLock() ? device : nullptr) {}
  ~DriverHold() {
    if (device_) device_->ReleaseDeviceRemoveLock();
  }
  DeviceObject* operator->() const { return device_; }
  // Also asks for the model, which Get and Set use without checking. If it is missing, the hold
  // counts as failed, but the lock is still released.
  explicit operator bool() const { return device_ && device_->model; }

 private:
  DeviceObject* device_;
};

}  // namespace

int32_t DoorParams::Get(int32_t id, DoorValue* value) {
  if (!value) return kDoorBadValue;
  switch (id) {
    case -8:
      *value = Text("Corvix DJ KR4400");
      return kDoorOk;
    case -9:
      *value = Text("Corvix DJ");
      return kDoorOk;
    case -10:
      *value = Text("KR4400");
      return kDoorOk;
    case -240:
      *value = DoorValue::Bool(monitor_);
      return kDoorOk;
    case -241:
      *value = DoorValue::Bool(monitor2_);
      return kDoorOk;
    case -242:
      *value = gains_;
      return kDoorOk;
    default:
      break;
  }
  // Past this point a missing driver device hides everything else: even an unknown id answers
  // kDoorNotAttached.
  DriverHold driver(machine_->DriverDevice(controller_));
  if (!driver) return kDoorNotAttached;
  DeviceModel* model = driver->model;
  switch (id) {
    case 2:
      *value = DoorValue::Int32(static_cast<int32_t>(driver->bufferSize));
      return kDoorOk;
    case 3: {
      ULONG minimum = 0, maximum = 0;
      LONG step = 0;
      // Packed as minimum, maximum, step; a step below 1 goes out as -1.
      driver->GetBufferLimits(&minimum, &maximum, &step);
      *value =
          PackedInts({static_cast<int32_t>(minimum), static_cast<int32_t>(maximum), step >= 1 ? step : -1});
      return kDoorOk;
    }
    case 4:
      *value = DoorValue::Double(model->GetSampleRate());
      return kDoorOk;
    case 6: {
      ClockSourceInfo info{};
      if (!NT_SUCCESS(model->GetClockSourceCurrent(&info))) return kDoorNotAttached;
      *value = DoorValue::Int32(static_cast<int32_t>(info.index));
      return kDoorOk;
    }
    case 8: {
      // Only 1 and 2 are passed on; any other status reads as 0.
      const ULONG status = model->GetClockStatus();
      *value = DoorValue::Int32(status == 1 || status == 2 ? static_cast<int32_t>(status) : 0);
      return kDoorOk;
    }
    case 9: {
      // One active user is enough, be it the audio side, an audio pin or a direct client; audio
      // may be null.
      const bool streaming = (driver->audio && driver->audio->ActiveCount() > 0) ||
                             driver->IsAudioPinActive() || driver->IsDirectClientActive();
      *value = DoorValue::Bool(streaming);
      return kDoorOk;
    }
    case -244: {
      ULONG input = 0, output = 0;
      const ULONG rate = model->GetSampleRate();
      // A rate of 0 is refused before the latencies are asked for.
      if (!rate || !NT_SUCCESS(model->GetLatencies(rate, driver->bufferSize, &input, &output)))
        return kDoorNotAttached;
      // Input latency first, then output, as 8 raw bytes.
      const int32_t both[2] = {static_cast<int32_t>(input), static_cast<int32_t>(output)};
      *value = DoorValue::Of(kTypeBytes, both, sizeof both);
      return kDoorOk;
    }
    default:
      return kDoorUnknownParam;
  }
}

int32_t DoorParams::Set(int32_t id, const DoorValue& value) {
  // May be null; monitor settings are then only stored, and the call still succeeds.
  SimUsb::Kr4400Device* controller = machine_->Controller(controller_);
  switch (id) {
    case -240:
    case -241: {
      bool on = false;
      if (!ReadBool(value, &on)) return kDoorBadValue;
      (id == -240 ? monitor_ : monitor2_) = on;
      if (id == -240 && controller) controller->Streaming().Monitor().SetEnabled(on);
      return kDoorOk;
    }
    case -242: {
      // The size check comes first because the copies below read up to byte 20.
      if (value.type != kTypeBytes || value.bytes.size() != kGainsBytes) return kDoorBadValue;
      double first = 0, second = 0;
      int32_t channel = 0;
      std::memcpy(&first, value.bytes.data(), 8);
      std::memcpy(&second, value.bytes.data() + 8, 8);
      std::memcpy(&channel, value.bytes.data() + 16, 4);
      // Only NaN is refused here, so an infinite gain passes.
      if (channel < 0 || std::isnan(first) || std::isnan(second)) return kDoorBadValue;
      // Kept as received, so Get returns the same 24 bytes.
      gains_ = value;
      if (controller)
        controller->Streaming().Monitor().SetGains(static_cast<uint32_t>(channel), first, second);
      return kDoorOk;
    }
    default:
      break;
  }
  DriverHold driver(machine_->DriverDevice(controller_));
  if (!driver) return kDoorNotAttached;
  switch (id) {
    case 2: {
      int32_t frames = 0;
      // Zero and negative counts are stopped before the cast, which would turn -1 into a huge
      // unsigned number.
      if (!ReadInt32(value, &frames) || frames <= 0) return kDoorBadValue;
      return NT_SUCCESS(driver->SetDriverBufferSize(static_cast<ULONG>(frames))) ? kDoorOk : kDoorBadValue;
    }
    case 4: {
      double rate = 0;
      // Only whole rates from 1 to 10000000 pass, so 44100.5 is refused; the bounds also keep the
      // cast to ULONG in range.
      if (!ReadDouble(value, &rate) || rate < 1 || rate > 1e7 || rate != std::floor(rate))
        return kDoorBadValue;
      return NT_SUCCESS(driver->SetSampleRateFor(nullptr, static_cast<ULONG>(rate))) ? kDoorOk
                                                                                     : kDoorBadValue;
    }
    case 6: {
      int32_t index = 0;
      if (!ReadInt32(value, &index) || index < 0) return kDoorBadValue;
      ClockSourceInfo info{};
      // Choosing the current source again succeeds without a new selection and without an event.
      if (NT_SUCCESS(driver->model->GetClockSourceCurrent(&info)) && info.index == static_cast<ULONG>(index))
        return kDoorOk;  // selected already
      const NTSTATUS status = driver->model->SelectClockSource(static_cast<ULONG>(index));
      if (!NT_SUCCESS(status)) return kDoorBadValue;
      // Raised only after a selection that succeeded, so listeners to the event are not woken by a
      // refused one.
      driver->RaiseDriverEvent(KSEVENTSETID_DriverControl);
      return kDoorOk;
    }
    // These ids can be read through Get, so writing them is a bad value and not an unknown
    // parameter.
    case 3:
    case 8:
    case 9:
    case -8:
    case -9:
    case -10:
    case -244:
      return kDoorBadValue;  // read only
    default:
      return kDoorUnknownParam;
  }
}

}  // namespace Sim
