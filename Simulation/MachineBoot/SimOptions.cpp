/*
 * Reads the shared machine options one at a time into the caller's MachineOptions and loopback
 * flag, leaving *i on the last argument used.
 */
#include "SimOptions.h"

#include <cstdlib>

namespace Sim {

OptionTaken TakeMachineOption(int argc, char** argv, int* i, MachineOptions* options, bool* loopback,
                              std::string* error) {
  const std::string arg = argv[*i];
  if (arg == "--loopback") {
    *loopback = true;
    return OptionTaken::Yes;
  }
  if (arg == "--full-speed") {
    options->highSpeed = false;
    options->reducedConfiguration = true;
    return OptionTaken::Yes;
  }
  // Any other argument is left to the caller, with *i and the options unchanged.
  if (arg != "--drift") return OptionTaken::No;
  if (*i + 1 >= argc) {
    *error = arg + " needs a value";
    return OptionTaken::Bad;
  }
  // Moves *i onto the value; the caller's own loop step then goes past it.
  const std::string value = argv[++*i];
  char* end = nullptr;
  double ppm = std::strtod(value.c_str(), &end);
  // "12x" fails because parsing stops at the x. The range is tested in the negated form so that
  // "nan", which compares false with everything, is refused too.
  if (value.empty() || *end || !(ppm >= -1000 && ppm <= 1000)) {
    *error = "--drift takes a value in ppm from -1000 to 1000: " + value;
    return OptionTaken::Bad;
  }
  options->drift.ppm = ppm;
  return OptionTaken::Yes;
}

const char* MachineOptionsUsage() {
  return "  --full-speed       plug the controller at full speed: its reduced\n"
         "                     configuration (2 outputs, 2 inputs), 1000 packets a\n"
         "                     second, 3-byte feedback (10.14 frames per 1 ms frame);\n"
         "                     the driver refuses to stream on that configuration\n"
         "  --drift PPM        the controller's sample clock offset (-1000 to 1000)\n"
         "  --loopback         loop the controller's outputs back to its inputs; without\n"
         "                     it every input carries the controller's test signal: the\n"
         "                     channel number in the top byte, a frame counter below\n";
}

}  // namespace Sim
