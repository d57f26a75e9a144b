// The simulated machine as a whole: one per process, booted by its first
// user. Booting sets up the platform (the clock's mode, the installer's
// registry values, the machine's media-categories key, the user handle table
// of the user-mode KS layer), loads the streaming driver through its entry
// point and plugs the simulated controllers (one by default) into the
// virtual USB bus, where the PnP manager adds and starts the driver's device
// for each as the platform would. Each controller has its own serial number
// ("KR4400-000001", "KR4400-000002", ...), so its device keeps its interface
// paths and its identity when it is plugged again.
//
// Unplug pulls a controller (surprise removal; the device is removed once
// the last file open on it is closed); Plug puts a fresh controller with the
// same options and serial on the bus again. Shutdown removes the devices,
// unloads the driver and reports the pool blocks left behind (none on a
// clean driver); a later Boot starts a new machine.
//
// The device-control side door (DeviceDoor.h): each controller's device
// state is registered there from its first plug to the shutdown, named by
// the keys the installer uses for it (ControllerIdentity). It is attached
// while the controller is plugged and its device is started; the door hears
// of each change. Its parameters -240 and -241 (booleans, default false)
// and -242 (a 24-byte record, default zeros) keep the last value set while
// attached (no further effect on the device). When a device's interfaces
// are published the installer's LastPath of its instance is set to the
// control filter's user-mode path.
//
// Every call below is made from one controlling thread (a test or a run
// program), never from driver context. On the virtual clock the PnP
// requests run on a driver thread while the calling thread moves the clock
// in microframe steps; on the real-time clock they simply wait. A
// controller index out of range is refused (Plug) or answers nothing.
#pragma once

#include <ntddk.h>

#include <functional>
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
  SimUsb::ClockProfile drift;               // the controllers' sample clock
  InstallSettings install;
  size_t controllers = 1;  // plugged at boot, 1 to kMaxControllers
  KrKernel::SystemVersion systemVersion;  // what the system reports running
};

inline constexpr size_t kMaxControllers = 4;

// One published filter: its interfaces (one per category) share the
// reference string.
struct FilterInterfaces {
  size_t controller = 0;  // whose device published it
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
  // ignored while it runs). Returns null when the driver's entry or a
  // controller's first plug failed, or the controller count is out of
  // range; the status says why.
  static Machine* Boot(const MachineOptions& options, NTSTATUS* status = nullptr);
  // The running machine, or null.
  static Machine* Current();
  // Shuts the running machine down (nothing when none runs). Returns the
  // pool blocks by tag that are live now and were not before the boot.
  static std::map<ULONG, KrKernel::PoolUsage> Shutdown();

  NTSTATUS Plug(size_t controller = 0);
  void Unplug(size_t controller = 0);
  bool Plugged(size_t controller = 0) const;
  size_t ControllerCount() const;
  // The keys the controller is known by at the side door and in the
  // installer's instance keys.
  DeviceIdentity Identity(size_t controller = 0) const;
  // The controller's control filter as user mode opens it (empty while its
  // device has not published it).
  std::string ControlFilterPath(size_t controller = 0) const;

  const MachineOptions& Options() const { return options_; }
  PDRIVER_OBJECT Driver() const { return driver_; }
  // The controller on the bus now, its bus and PnP node (null when
  // unplugged).
  SimUsb::Kr4400Device* Controller(size_t controller = 0) const;
  SimUsb::HostController* Bus(size_t controller = 0) const;
  SimPnp::DeviceNode* Node(size_t controller = 0) const;

  // The enabled interfaces of the machine's devices, grouped by device and
  // filter in registration order.
  std::vector<FilterInterfaces> PublishedFilters() const;
  // Those of one controller's device.
  std::vector<FilterInterfaces> PublishedFilters(size_t controller) const;
  MachineDeviceState DeviceState(size_t controller = 0) const;
  // The driver's object of the controller's started device (null
  // otherwise), for a run program that attaches in-driver clients to its
  // audio interface. Valid until the next Unplug or Shutdown.
  DeviceObject* DriverDevice(size_t controller = 0) const;

  // Runs fn at PASSIVE_LEVEL on a driver thread and waits for it (moving
  // the virtual clock meanwhile).
  void RunDriver(const std::function<void()>& fn) const;

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

 private:
  struct Attachment;
  struct Port;
  explicit Machine(const MachineOptions& options);
  ~Machine();
  NTSTATUS Load();
  void Unload();
  void Reap(bool all);
  void Published(Port& port);

  MachineOptions options_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<std::unique_ptr<Port>> ports_;         // one per controller
  std::vector<std::unique_ptr<Attachment>> pulled_;  // waiting for their last file
  std::map<ULONG, KrKernel::PoolUsage> ledgerBefore_;
  Clock::Mode modeBefore_ = Clock::Mode::Virtual;
};

// A category's name for display ("Audio", "Render", ...), or the GUID as
// text.
std::string CategoryName(const GUID& category);

}  // namespace Sim
