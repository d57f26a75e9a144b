// The simulated machine's installer: writes the registry values that the
// installed software reads (the deliverables only read them). A test or the
// run program calls it before it starts the software.
//
// The driver key, HKLM\Software\Halvorn\Audio\Drivers\{driver GUID}:
//   64-bit view: SoftwarePath, DeviceInterfaceLib (read by the 64-bit ASIO
//                driver for its client library)
//   32-bit view: SoftwarePath, DeviceInterfaceLib, ControlPanelApp,
//                DriverName (read by the 32-bit control panel and, for the
//                control panel's path and the driver's name, by the ASIO
//                driver)
// A device instance: <driver key>\<model key>\Instances\<instance key> in the
// 32-bit view, value LastPath: the interface path of the device's control
// filter; the keys as 32 upper-case hexadecimal digits (HexKey).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DeviceDoor.h"

namespace Sim {

// The driver key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kDriverKey =
    "Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";

struct InstallSettings {
  std::string softwarePath;  // platform path of the installation folder
  // The 32-bit software's folder (the 32-bit view's SoftwarePath), when it
  // is not the same.
  std::string softwarePath32;
  std::string deviceInterfaceLib = "Ferrant.dll";
  std::string controlPanelApp = "KR4400.exe";
  std::string driverName = "KR4400";
};

// Writes the driver key's values (creating the key).
void InstallSoftware(const InstallSettings& settings);
// Removes the driver key with everything below it, in both views.
void UninstallSoftware();

// The keys the installer names a controller's sub-keys by: the model key
// holds the USB vendor and product IDs (big-endian, then zeros), the
// instance key the serial number's characters (low bytes, zero-padded; a
// serial longer than 16 characters is folded into the 16 bytes).
DeviceIdentity ControllerIdentity(uint16_t vendorId, uint16_t productId, std::u16string_view serial);

// The store path (below the registry's root, view not applied) of a device's
// instance key.
std::string InstanceKeyPath(const DeviceIdentity& device);
// Writes LastPath of a device instance (creating the keys).
void InstallDeviceInstance(const DeviceIdentity& device, const std::string& lastPath);

}  // namespace Sim
