// A simulated machine for the ASIO driver's tests: the installer's registry
// values (the client library found beside the test programs), and
// controllers made of a side-door device (what the client library lists)
// with its instance key and a control-filter double at its LastPath.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlFilterDouble.h"
#include "DeviceDoor.h"
#include "SimInstall.h"

namespace AsioTest {

class FakeDoorDevice : public Sim::DoorDevice {
 public:
  explicit FakeDoorDevice(Sim::DeviceIdentity id) : identity(id) {}
  Sim::DeviceIdentity Identity() const override { return identity; }
  bool IsAttached() const override { return attached; }
  int32_t GetParam(int32_t id, const Sim::DoorValue&, Sim::DoorValue* value) override;
  int32_t SetParam(int32_t id, const Sim::DoorValue& qualifier, const Sim::DoorValue& value) override;

  struct Set {
    int32_t id;
    Sim::DoorValue value;
  };
  std::vector<Set> Sets();
  void ClearSets();

  Sim::DeviceIdentity identity;
  std::atomic<bool> attached{true};

 private:
  std::mutex mutex_;
  std::vector<Set> sets_;
};

struct Controller {
  std::shared_ptr<FakeDoorDevice> door;
  Sim::DeviceDoor::Token token = 0;
  std::unique_ptr<ControlFilterDouble> filter;

  void Unplug();  // the reset event, the door's notice
  void Replug();
};

class AsioTestMachine {
 public:
  // installSoftware false: no registry values (the library is then found
  // beside the ASIO driver's module).
  explicit AsioTestMachine(bool installSoftware = true);
  ~AsioTestMachine();

  // A controller with its instance key and control filter; lastPath false
  // leaves the instance key out.
  Controller& Add(ULONG inputs, ULONG outputs, bool lastPath = true, const std::string& path = "");
  Controller& At(size_t i) { return *controllers_.at(i); }
  // The folder of the test programs, in the platform's form.
  static std::string ProgramFolder();

 private:
  std::vector<std::unique_ptr<Controller>> controllers_;
};

// Polls cond (real time) for up to about five seconds.
bool WaitFor(const std::function<bool()>& cond);

}  // namespace AsioTest
