// The booted simulated machine for the fuzz targets that reach the driver
// from user mode: booted once per process (the first input), with helpers
// for opening pins and changing their state while the virtual clock moves.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SimMachine.h"
#include "UsbSimSupport.h"
#include "kr_ks_user.h"
#include "ksuser.h"
#include "windows.h"

namespace Fuzz {

inline Sim::Machine& TheMachine() {
  static Sim::Machine* machine = [] {
    Sim::MachineOptions options;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Sim::Machine* m = Sim::Machine::Boot(options, &status);
    if (m == nullptr) std::abort();
    KrKsUser::Connect();
    return m;
  }();
  return *machine;
}

// The user-mode paths of the machine's filters, one per filter (its first
// category's).
inline std::vector<std::string> FilterPaths() {
  std::vector<std::string> paths;
  for (const auto& f : TheMachine().PublishedFilters()) {
    if (!f.userPaths.empty()) paths.push_back(f.userPaths.front());
  }
  return paths;
}

inline bool SetPinState(HANDLE pin, KSSTATE state) {
  KSPROPERTY p{};
  p.Set = KSPROPSETID_Connection;
  p.Id = KSPROPERTY_CONNECTION_STATE;
  p.Flags = KSPROPERTY_TYPE_SET;
  DWORD returned = 0;
  BOOL done = FALSE;
  TheMachine().RunDriver(
      [&] { done = DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr); });
  return done != FALSE;
}

// A pin of the filter with a music-format connection.
inline HANDLE OpenMusicPin(HANDLE filter, ULONG id, const GUID& subFormat) {
  struct {
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
  } request{};
  request.connect.Interface.Set = KSINTERFACESETID_Standard;
  request.connect.Medium.Set = KSMEDIUMSETID_Standard;
  request.connect.PinId = id;
  request.format.FormatSize = sizeof(KSDATAFORMAT);
  request.format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  request.format.SubFormat = subFormat;
  request.format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  HANDLE pin = INVALID_HANDLE_VALUE;
  if (KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin) != ERROR_SUCCESS) {
    return INVALID_HANDLE_VALUE;
  }
  return pin;
}

}  // namespace Fuzz
