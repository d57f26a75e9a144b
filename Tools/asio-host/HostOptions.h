// The test host's command line.
#pragma once

#include <string>
#include <vector>

namespace AsioHost {

struct Options {
  std::string clsid = "{F4032BC1-5036-4556-A305-7022AD85A20F}";
  std::string driverName;  // a driver of the hosts' list, by name (instead of the class)
  bool list = false;       // list the registered ASIO drivers
  std::string jsonPath;    // a machine-readable summary of the run ("-": standard output)
  std::string registryFile;  // a prepared registry to load first
  std::string registerModule;  // write the class's InprocServer32 first (the installer's step)
  // Streaming (run only once the driver streams).
  long bufferSize = 0;  // 0: the driver's preferred size
  double sampleRate = 0;  // 0: leave the rate
  std::vector<long> inputs, outputs;  // channel lists; empty: all
  long switches = 0;
  long delayMs = 0;  // injected into each buffer switch
  bool inhibitOutputReady = false;
  std::string playWav, recordWav;
  double sineHz = 0;     // play a sine on the outputs (0: none)
  double seconds = -1;   // stream this long (0: until Ctrl-C; below 0: by switches)
  bool status = false;   // a status screen once a second while streaming
  // Boot the simulated machine in this process (real time), its controller's
  // outputs looped back to its inputs, and register the driver beside the
  // program.
  bool machine = false;
  double driftPpm = 0;  // the controller's clock (with machine)
  // The controller's outputs are looped back to its inputs by the machine
  // the host reaches (a machine service started with its loopback): the
  // looped inputs are checked as with machine.
  bool loopback = false;
  // With machine: the simulated machine runs on its virtual clock, which
  // the host moves on as fast as the machine settles (tests).
  bool virtualClock = false;
  bool verbose = false;
  bool help = false;

  bool Streams() const {
    return bufferSize || sampleRate || !inputs.empty() || !outputs.empty() || switches || delayMs ||
           inhibitOutputReady || !playWav.empty() || !recordWav.empty() || sineHz > 0 || seconds >= 0 || status;
  }
};

// Parses argv; false with error set on a bad or unknown option.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);
const char* Usage();

}  // namespace AsioHost
