// The machine's state as the run programs show it: the published filters,
// the device's state, and once a second the engine, device and controller
// lines of the status report.
#pragma once

#include <string>

#include "SimMachine.h"

namespace Sim {

// "published filters: N", then per filter its name, categories and first
// path.
std::string FiltersText(const Machine& machine);
// "device: present, started, idle, 48000 Hz, buffer ..." (no line end).
std::string DeviceStateText(const MachineDeviceState& state);
// The status report's machine lines for a controller: the clock's time, the
// clients active in the driver and the stream engine; the device; the
// controller's played, underrun, overrun and captured counts; its loop when
// on. The lines after the first are indented by two spaces.
std::string StatusText(const Machine& machine, size_t controller = 0);

}  // namespace Sim
