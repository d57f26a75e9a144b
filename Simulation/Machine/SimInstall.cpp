#include "SimInstall.h"

#include "SimRegistry.h"

namespace Sim {

namespace {

std::string DriverKeyPath() { return Registry::Join(kLocalMachine, kDriverKey); }

}  // namespace

void InstallSoftware(const InstallSettings& s) {
  Registry& r = Registry::Instance();
  const std::string key = DriverKeyPath();
  for (RegView view : {RegView::Native, RegView::Wow32}) {
    r.CreateKey(key, view);
    r.SetString(key, view, "SoftwarePath", s.softwarePath);
    r.SetString(key, view, "DeviceInterfaceLib", s.deviceInterfaceLib);
  }
  r.SetString(key, RegView::Wow32, "ControlPanelApp", s.controlPanelApp);
  r.SetString(key, RegView::Wow32, "DriverName", s.driverName);
}

void UninstallSoftware() {
  Registry& r = Registry::Instance();
  r.DeleteTree(DriverKeyPath(), RegView::Native);
  r.DeleteTree(DriverKeyPath(), RegView::Wow32);
}

std::string InstanceKeyPath(const DeviceIdentity& device) {
  std::string path = DriverKeyPath();
  path = Registry::Join(path, HexKey(device.modelKey));
  path = Registry::Join(path, "Instances");
  return Registry::Join(path, HexKey(device.instanceKey));
}

void InstallDeviceInstance(const DeviceIdentity& device, const std::string& lastPath) {
  Registry& r = Registry::Instance();
  const std::string key = InstanceKeyPath(device);
  r.CreateKey(key, RegView::Wow32);
  r.SetString(key, RegView::Wow32, "LastPath", lastPath);
}

}  // namespace Sim
