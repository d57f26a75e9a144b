/*
 * Writes and removes the driver's registry values, and builds the two keys that name a controller
 * below them. InstallDeviceInstance goes through InstanceKeyPath, so an identity from
 * ControllerIdentity leads to the same path on every call.
 */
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
    // The separate folder applies to the 32-bit view only; when it is empty, both views get
    // softwarePath.
    const bool own32 = view == RegView::Wow32 && !s.softwarePath32.empty();
    r.SetString(key, view, "SoftwarePath", own32 ? s.softwarePath32 : s.softwarePath);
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

DeviceIdentity ControllerIdentity(uint16_t vendorId, uint16_t productId, std::u16string_view serial) {
  DeviceIdentity id;
  // Vendor 0x1234 with product 0xABCD gives the bytes 12 34 AB CD, then twelve zeros.
  id.modelKey[0] = static_cast<uint8_t>(vendorId >> 8);
  id.modelKey[1] = static_cast<uint8_t>(vendorId);
  id.modelKey[2] = static_cast<uint8_t>(productId >> 8);
  id.modelKey[3] = static_cast<uint8_t>(productId);
  for (size_t i = 0; i < serial.size(); ++i) {
    uint8_t& b = id.instanceKey[i % id.instanceKey.size()];
    const auto c = static_cast<uint8_t>(serial[i]);
    // From the 17th character on, the byte is rotated left by one bit and combined by XOR: 0x41
    // met by '1' (0x31) becomes 0x82, then 0xB3.
    b = i < id.instanceKey.size() ? c : static_cast<uint8_t>((b << 1 | b >> 7) ^ c);
  }
  return id;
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
