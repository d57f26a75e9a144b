/*
 * Runs a simulated machine on process-wide state: the installed software, the device door and the
 * message boxes. The constructor wipes what is there before it installs anything, and the
 * destructor unregisters its controllers and wipes again, so a test starts clean and two machines
 * must not overlap. Add ties a door device to a control filter through the installed instance,
 * which maps the device's identity to the filter's path.
 */
#include "AsioTestMachine.h"

#include <unistd.h>

#include "SimClock.h"

namespace AsioTest {

int32_t FakeDoorDevice::GetParam(int32_t, const Sim::DoorValue&, Sim::DoorValue*) { return Sim::kDoorUnknownParam; }

// Keeps the id and value in call order and drops the qualifier. The lock lets a test read a copy
// through Sets while another thread is setting.
int32_t FakeDoorDevice::SetParam(int32_t id, const Sim::DoorValue&, const Sim::DoorValue& value) {
  std::lock_guard lock(mutex_);
  sets_.push_back({id, value});
  return Sim::kDoorOk;
}

std::vector<FakeDoorDevice::Set> FakeDoorDevice::Sets() {
  std::lock_guard lock(mutex_);
  return sets_;
}

void FakeDoorDevice::ClearSets() {
  std::lock_guard lock(mutex_);
  sets_.clear();
}

void Controller::Unplug() {
  {
    std::lock_guard lock(filter->mutex);
    // Opens are blocked before the reset is signalled, so a driver that reopens at once is already
    // refused. Likewise attached changes before the notice, so a listener that asks sees the new
    // state.
    filter->blockOpens = true;
  }
  filter->SignalReset();
  door->attached = false;
  Sim::DeviceDoor::Instance().NotifyAttachChanged(token, false);
}

void Controller::Replug() {
  {
    std::lock_guard lock(filter->mutex);
    filter->blockOpens = false;
  }
  door->attached = true;
  Sim::DeviceDoor::Instance().NotifyAttachChanged(token, true);
}

std::string AsioTestMachine::ProgramFolder() {
  char buf[4096];
  // readlink adds no terminator and returns -1 on failure, so the string is built from the count,
  // and a failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  path = path.substr(0, path.rfind('/'));
  return KrWin32::PlatformPath(path);
}

AsioTestMachine::AsioTestMachine(bool installSoftware) {
  // The client library stays loaded for the whole test program: unloading a
  // module with thread-local data makes the leak checker fail at exit.
  static HMODULE pinned = LoadLibraryA("Ferrant.dll");
  (void)pinned;
  Sim::UninstallSoftware();
  Sim::DeviceDoor::Instance().Clear();
  KrWin32::ClearMessageBoxes();
  if (installSoftware) {
    Sim::InstallSettings settings;
    settings.softwarePath = ProgramFolder();
    Sim::InstallSoftware(settings);
  }
}

AsioTestMachine::~AsioTestMachine() {
  for (auto& c : controllers_) Sim::DeviceDoor::Instance().Unregister(c->token);
  controllers_.clear();
  Sim::DeviceDoor::Instance().Clear();
  Sim::UninstallSoftware();
}

Controller& AsioTestMachine::Add(ULONG inputs, ULONG outputs, bool lastPath, const std::string& givenPath) {
  auto c = std::make_unique<Controller>();
  // Numbers start at 1 and go into both the instance key and the default path, which keeps
  // controllers distinct.
  uint8_t n = static_cast<uint8_t>(controllers_.size() + 1);
  Sim::DeviceIdentity id;
  id.modelKey = {0x44, 0x00, 0x4B, 0x52};
  id.instanceKey = {0xA0, n, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, n};
  std::string path = "\\\\?\\usb#vid_2b73&pid_4400#" + std::to_string(n) +
                     "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\{f4032bc1-5036-4556-a305-7022ad85a20f}";
  if (!givenPath.empty()) path = givenPath;
  c->filter = std::make_unique<ControlFilterDouble>(path);
  c->filter->inputs = inputs;
  c->filter->outputs = outputs;
  c->door = std::make_shared<FakeDoorDevice>(id);
  if (lastPath) Sim::InstallDeviceInstance(id, path);
  c->token = Sim::DeviceDoor::Instance().Register(c->door);
  controllers_.push_back(std::move(c));
  // The vector holds pointers, so this reference stays valid when later calls to Add grow it.
  return *controllers_.back();
}

bool WaitFor(const std::function<bool()>& cond) {
  // 500 waits of 10 ms make the five seconds; the last check after the loop catches a condition
  // met during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace AsioTest

// The leak checker's walk over dynamic thread-local blocks trips over the
// entries of modules loaded at run time (the client library) and fails at
// exit; leaks are still found through every other root.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
