// The machine's command-line options the run programs share:
//   --full-speed   the controller at full speed (its reduced configuration)
//   --drift PPM    the controller's sample clock offset (-1000 to 1000)
//   --loopback     the controller's outputs looped back to its inputs
#pragma once

#include <string>

#include "SimMachine.h"

namespace Sim {

enum class OptionTaken { No, Yes, Bad };

// Takes argv[*i] (and its value, moving *i past it) when it is one of the
// options above; Bad with error set when its value is missing or wrong.
OptionTaken TakeMachineOption(int argc, char** argv, int* i, MachineOptions* options, bool* loopback,
                              std::string* error);

// The options' lines of a usage text.
const char* MachineOptionsUsage();

}  // namespace Sim
