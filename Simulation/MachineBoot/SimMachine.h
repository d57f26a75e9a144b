// The simulated machine as a whole: one per process, booted by its first
// user. Booting sets up the platform (the clock's mode, the installer's
// registry values, the machine's media-categories key, the user handle table
// of the user-mode KS layer), loads the streaming driver through its entry
// point and plugs the simulated controller into the virtual USB bus, where
// the PnP manager adds and starts the driver's device as the platform would.
//
// Unplug pulls the controller (surprise removal; the device is removed once
// the last file open on it is closed); Plug puts a fresh controller with the
// same options on the bus again. Shutdown removes the device, unloads the
// driver and reports the pool blocks left behind (none on a clean driver);
// a later Boot starts a new machine.
//
// Every call below is made from one controlling thread (a test or a run
// program), never from driver context. On the virtual clock the PnP
// requests run on a driver thread while the calling thread moves the clock
// in microframe steps; on the real-time clock they simply wait.
#pragma once

#include <ntddk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimInstall.h"
#include "SimPnp.h"
#include "SimStreaming.h"
#include "SimUsbDevice.h"
#include "kr_kernel_sim.h"

namespace SimUsb {
class HostController;
}
class DeviceObject;

namespace Sim {

struct MachineOptions {
  bool realTime = false;              // the clock runs by itself
  bool highSpeed = true;              // the controller's bus speed
  bool reducedConfiguration = false;  // full speed: 2 outputs, 2 inputs
  SimUsb::ClockProfile drift;               // the controller's sample clock
  InstallSettings install;
};

// One published filter: its interfaces (one per category) share the
// reference string.
struct FilterInterfaces {
  std::u16string reference;
  std::u16string friendlyName;
  std::vector<GUID> categories;
  std::vector<std::string> userPaths;  // one per category, same order
};

struct MachineDeviceState {
  bool present = false;  // the driver's device exists and is started by PnP
  bool started = false;  // the device model runs the hardware
  bool streaming = false;
  ULONG rate = 0;
  ULONG bufferFrames = 0;
  ULONG inputLatency = 0;  // frames
  ULONG outputLatency = 0;
};

class Machine {
 public:
  // Boots the machine when none runs (the options of a later call are
  // ignored while it runs). Returns null when the driver's entry or the
  // first plug failed; the status says why.
  static Machine* Boot(const MachineOptions& options, NTSTATUS* status = nullptr);
  // The running machine, or null.
  static Machine* Current();
  // Shuts the running machine down (nothing when none runs). Returns the
  // pool blocks by tag that are live now and were not before the boot.
  static std::map<ULONG, KrKernel::PoolUsage> Shutdown();

  NTSTATUS Plug();
  void Unplug();
  bool Plugged() const;

  const MachineOptions& Options() const { return options_; }
  PDRIVER_OBJECT Driver() const { return driver_; }
  // The controller on the bus now, its bus and PnP node (null when
  // unplugged).
  SimUsb::Kr4400Device* Controller() const;
  SimUsb::HostController* Bus() const;
  SimPnp::DeviceNode* Node() const;

  // The enabled interfaces of the machine's devices, grouped by filter in
  // registration order.
  std::vector<FilterInterfaces> PublishedFilters() const;
  MachineDeviceState DeviceState() const;
  // The driver's object of the started device (null otherwise), for a run
  // program that attaches in-driver clients to its audio interface. Valid
  // until the next Unplug or Shutdown.
  DeviceObject* DriverDevice() const;

  // Runs fn at PASSIVE_LEVEL on a driver thread and waits for it (moving
  // the virtual clock meanwhile).
  void RunDriver(const std::function<void()>& fn) const;

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

 private:
  struct Attachment;
  explicit Machine(const MachineOptions& options);
  ~Machine();
  NTSTATUS Load();
  void Unload();
  void Reap(bool all);

  MachineOptions options_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::unique_ptr<Attachment> plugged_;
  std::vector<std::unique_ptr<Attachment>> pulled_;  // waiting for their last file
  std::map<ULONG, KrKernel::PoolUsage> ledgerBefore_;
  Clock::Mode modeBefore_ = Clock::Mode::Virtual;
};

// A category's name for display ("Audio", "Render", ...), or the GUID as
// text.
std::string CategoryName(const GUID& category);

}  // namespace Sim
