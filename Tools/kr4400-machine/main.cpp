// kr4400-machine: the machine service. Boots the simulated machine in real
// time (the streaming driver on a plugged KR4400, its registry loaded from
// a file) and serves it to every program of the user over a local socket,
// until SIGINT or SIGTERM: then the devices are removed, the driver unloads
// and the registry is saved. With --status, --plug or --unplug it asks the
// running service instead.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MachineService.h"
#include "SimOptions.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "kr_win32.h"

namespace {

// Built at call time because the default socket path is computed, and the machine options' own
// text is spliced in the middle.
std::string Usage() {
  return std::string(
             "usage: kr4400-machine [options]\n"
             "Boots the simulated machine in real time and serves it to the programs of this\n"
             "user over a local socket until interrupted (SIGINT, SIGTERM).\n"
             "  --socket PATH      the socket (default: " +
             KrMachine::DefaultSocketPath() +
             ")\n"
             "  --software32 DIR   the folder of the 32-bit software (its client library), which\n"
             "                     32-bit programs find in the registry's 32-bit view (default:\n"
             "                     this program's folder, as for 64-bit programs)\n"
             "  --registry FILE    the machine's registry, loaded at start and saved on every\n"
             "                     change and at exit (default: $XDG_STATE_HOME/kr4400-machine/\n"
             "                     registry.txt, else ~/.local/state/...; \"none\": not kept)\n") +
         Sim::MachineOptionsUsage() +
         "Asking the running service (at --socket's path):\n"
         "  --status           print its filters, device, controller and sessions\n"
         "  --plug, --unplug   plug or unplug its controller\n"
         "  --help\n";
}

// A signal handler may portably do little more than set a volatile sig_atomic_t, so all shutdown
// work waits until the loop in main sees this flag.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// Only absolute paths count: an unset, empty or relative XDG_STATE_HOME falls through to HOME.
// With HOME=/home/u the result is /home/u/.local/state/kr4400-machine/registry.txt. If neither
// variable is usable the result is empty, which main treats as a registry that is not kept.
std::string DefaultRegistryFile() {
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
    state = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    state = std::string(home) + "/.local/state";
  else
    return {};
  return state + "/kr4400-machine/registry.txt";
}

// Creates every parent folder of the file but not the file itself: for /a/b/c.txt it makes /a and
// then /a/b. The search starts at index 1 so that a leading slash does not yield an empty folder
// name.
bool MakeFolders(const std::string& file) {
  for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    std::string folder = file.substr(0, at);
    // A folder that already exists is accepted and keeps its mode; new ones are open to the owner
    // only.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// --status, --plug, --unplug: one request to the running service.
int Ask(const std::string& socket, uint32_t kind) {
  std::vector<uint8_t> request, reply;
  // A status request has an empty body, while plug and unplug carry a single zero word.
  if (kind != KrMachine::kStatus) request = KrMachine::Writer().U32(0).Data();
  if (!KrMachine::CallAt(socket, kind, request, &reply)) {
    std::fprintf(stderr, "no machine service answers on %s\n", socket.c_str());
    return 1;
  }
  KrMachine::Reader r(reply);
  if (kind == KrMachine::kStatus) {
    std::string text(r.Bytes());
    std::printf("%s", text.c_str());
    // The text is printed before this check, so a reply with unexpected trailing data still shows
    // but exits with 1.
    return r.Done() ? 0 : 1;
  }
  // Plug and unplug answer with one 32-bit status, where zero means success.
  uint32_t status = r.U32();
  if (!r.Done() || status != 0) {
    std::fprintf(stderr, "refused: 0x%08X\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Sim::ServiceOptions options;
  options.machine.realTime = true;
  options.registryFile = DefaultRegistryFile();
  // Zero means "run the service"; when several request options are given, the last one wins.
  uint32_t ask = 0;
  bool help = false;
  std::string error;
  // The first error ends the loop, so later arguments cannot overwrite its message.
  for (int i = 1; i < argc && error.empty(); ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--status") {
      ask = KrMachine::kStatus;
    } else if (arg == "--plug") {
      ask = KrMachine::kPlug;
    } else if (arg == "--unplug") {
      ask = KrMachine::kUnplug;
    } else if (arg == "--socket" || arg == "--registry" || arg == "--software32") {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        break;
      }
      std::string value = argv[++i];
      if (value.empty()) error = arg + " needs a value";
      if (arg == "--socket") options.socketPath = value;
      // An empty path stands for "none" from here on: no folder is made and no registry line is
      // printed.
      if (arg == "--registry") options.registryFile = value == "none" ? std::string() : value;
      if (arg == "--software32") options.machine.install.softwarePath32 = KrWin32::PlatformPath(value);
    } else if (Sim::OptionTaken taken =
                   Sim::TakeMachineOption(argc, argv, &i, &options.machine, &options.loopback, &error);
               taken == Sim::OptionTaken::No) {
      error = "unknown option: " + arg;
    }
  }
  // Errors are handled before help, so --help next to an unknown option still exits with 2.
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  if (help) {
    std::printf("%s", Usage().c_str());
    return 0;
  }
  // A request to the running service returns here, before any folder is made or signal handler
  // installed.
  if (ask) return Ask(options.socketPath.empty() ? KrMachine::DefaultSocketPath() : options.socketPath, ask);

  if (!options.registryFile.empty() && !MakeFolders(options.registryFile)) {
    std::fprintf(stderr, "cannot make the folder of %s\n", options.registryFile.c_str());
    return 2;
  }
  // The installed software is this program's folder (the client library lies beside it).
  options.machine.install.softwarePath = KrWin32::ProgramFolder();
  // The handlers go in before Start, so a signal that arrives during startup only sets the flag:
  // the loop below is then skipped and Stop still runs.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Sim::MachineService service;
  if (!service.Start(options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("kr4400-machine: listening on %s\n", service.SocketPath().c_str());
  if (!options.registryFile.empty()) std::printf("registry: %s\n", options.registryFile.c_str());
  std::printf("%s", service.Status().c_str());
  // Output to a pipe or file is block buffered, so without the flush a program waiting for the
  // "listening" line might not see it.
  std::fflush(stdout);
  bool saveFailed = false;
  // The poll has no descriptors and serves as a 100 ms sleep that a signal cuts short. A signal
  // landing between the test and the poll is noticed at most one such period later.
  while (!gStop) {
    ::poll(nullptr, 0, 100);
    // Saving is attempted on every round even after a failure; saveFailed only keeps the message
    // from repeating ten times a second.
    if (!service.SaveIfChanged() && !saveFailed) {
      std::fprintf(stderr, "the registry could not be saved to %s\n", options.registryFile.c_str());
      saveFailed = true;
    }
  }
  std::printf("kr4400-machine: stopping\n");
  std::fflush(stdout);
  // Stop reports the pool blocks still allocated, grouped by tag. Any leftover turns the exit code
  // into 1, so a script can detect a leak.
  auto left = service.Stop();
  for (const auto& [tag, usage] : left)
    std::fprintf(stderr, "left in the pool: tag %08X, %zu blocks\n", unsigned(tag), usage.blocks);
  return left.empty() ? 0 : 1;
}
