/*
 * Turns the command line into an Options value, or into one error message. ParseOptions walks the
 * arguments once, copies text options as they are and sends numbers and lists through the small
 * converters, which check syntax and range together. Rules between options are checked after the
 * walk, so the order on the command line does not matter. Nothing is opened or looked up here: a
 * file, driver name or class that does not exist passes. On failure the Options may be partly
 * filled and should not be used.
 */
#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace AsioHost {

namespace {

// Accepts a whole decimal number from min to max and writes out only on success. The empty check
// is needed because strtol turns an empty text into 0 with nothing left over, which would pass
// wherever 0 is in range.
bool ToLong(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number. *end catches leftovers: "64x" stops at the x.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ToRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The range is written as a negated "inside" test because strtod accepts "nan". Every comparison
  // with NaN is false, so this form refuses it, while v < 1000 || v > 1000000 would let it
  // through.
  if (errno || *end || !(v >= 1000 && v <= 1000000)) return false;
  *out = v;
  return true;
}

// The same parsing as ToRate with the caller's limits, both inclusive; NaN is refused in the same
// way.
bool ToDouble(const std::string& text, double min, double max, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno || *end || !(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

// "0,1,4" -> {0, 1, 4}; each 0 to 79.
bool ToList(const std::string& text, std::vector<long>* out) {
  out->clear();
  size_t start = 0;
  // The <= makes a trailing comma count. For "0,1," the last start is 4, equal to the size, so an
  // empty item is read and refused; with < the list would pass as {0, 1}. "0,,1" and an empty text
  // fail on an empty item too.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long v = 0;
    if (!ToLong(item, 0, 79, &v)) return false;
    out->push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out->empty();
}

}  // namespace

// The text repeats defaults and limits by hand, so a change in Options or ParseOptions has to be
// made here as well. The KR4400's buffer steps and rate are information only: the parser accepts
// any buffer from 1 to 1048576 frames and any rate from 1000 to 1000000 Hz.
const char* Usage() {
  return "usage: asio-host [options]\n"
         "Loads an ASIO driver, lists what it offers and, with any streaming option,\n"
         "streams through it and ends with PASS or FAIL.\n"
         "  --list                list the registered ASIO drivers\n"
         "  --driver NAME         the registered ASIO driver of that name\n"
         "  --clsid {GUID}        the driver's class (default the KR4400 ASIO driver)\n"
         "  --registry FILE       load a prepared registry first\n"
         "  --register MODULE     register MODULE as the class's in-process server first\n"
         "  --buffer FRAMES       streaming: buffer size (default the preferred size;\n"
         "                        the KR4400 takes 64 to 4096 frames in steps of 32)\n"
         "  --rate HZ             streaming: sample rate (the KR4400 runs at 44100 Hz)\n"
         "  --inputs LIST         streaming: input channels, e.g. 0,1\n"
         "  --outputs LIST        streaming: output channels\n"
         "  --switches N          streaming: number of buffer switches\n"
         "  --delay MS            streaming: delay injected into each switch\n"
         "  --no-output-ready     streaming: do not call outputReady\n"
         "  --play FILE.wav       streaming: play a WAV file on the outputs\n"
         "                        (at the stream's rate: the host does not resample)\n"
         "  --record FILE.wav     streaming: record every input into a WAV file\n"
         "                        (32-bit PCM, one channel per input)\n"
         "  --sine HZ             streaming: play a sine on the outputs\n"
         "  --seconds S           streaming: stream S seconds (0: until Ctrl-C)\n"
         "  --status              streaming: a status screen once a second\n"
         "  --machine             boot the simulated machine here (real time, the\n"
         "                        controller's outputs looped back to its inputs)\n"
         "                        and register the driver beside this program\n"
         "  --loopback            the machine service's controller loops its outputs back\n"
         "                        (the service runs with --loopback): check the looped\n"
         "                        inputs as with --machine\n"
         "  --drift PPM           with --machine: the controller's clock offset\n"
         "  --virtual-clock       with --machine: run the machine on its virtual clock,\n"
         "                        as fast as it settles (for tests)\n"
         "  --json FILE           write a summary of the run as JSON, with the reason of a\n"
         "                        refused one (-: standard output)\n"
         "  --verbose             log every call\n"
         "  --help\n"
         "PASS (exit 0): every switch came in time, the looped inputs (with --machine or\n"
         "--loopback) came back without a break or a repeated frame after one constant\n"
         "delay, the recording lost nothing, the driver asked for no reset and the run was not\n"
         "interrupted, and the reported input + output latency is the round trip less\n"
         "the loop line's own frames, to one frame. FAIL (exit 1) names each cause.\n"
         "Exit 2: a bad option or a setting the driver refuses; 3: the driver could not\n"
         "be loaded; 4: no KR4400 found (the driver is not registered here, or it loaded\n"
         "and found no device).\n";
}

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, whatever it looks like: "--json --verbose"
    // writes the summary to a file named --verbose. It sets its own error when nothing follows.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "--status") {
      o->status = true;
    } else if (arg == "--machine") {
      o->machine = true;
    } else if (arg == "--loopback") {
      o->loopback = true;
    } else if (arg == "--virtual-clock") {
      o->virtualClock = true;
    } else if (arg == "--list") {
      o->list = true;
    } else if (arg == "--driver") {
      // The pattern of the options with values: && stops when the value is missing, so value's
      // message is kept. When the check fails, the comma expression stores the message and yields
      // false for ok.
      ok = value(&o->driverName) && (!o->driverName.empty() || (*error = "--driver needs a name", false));
    } else if (arg == "--json") {
      ok = value(&o->jsonPath);
    } else if (arg == "--sine") {
      ok = value(&v) && (ToDouble(v, 1, 20000, &o->sineHz) || (*error = "bad sine frequency: " + v, false));
    } else if (arg == "--seconds") {
      // 0 is a valid value meaning no time limit, which is why the field's unset state is -1 and
      // not 0.
      ok = value(&v) && (ToDouble(v, 0, 1e6, &o->seconds) || (*error = "bad number of seconds: " + v, false));
    } else if (arg == "--drift") {
      ok = value(&v) && (ToDouble(v, -5000, 5000, &o->driftPpm) || (*error = "bad drift: " + v, false));
    } else if (arg == "--no-output-ready") {
      o->inhibitOutputReady = true;
    } else if (arg == "--clsid") {
      ok = value(&o->clsid);
    } else if (arg == "--registry") {
      ok = value(&o->registryFile);
    } else if (arg == "--register") {
      ok = value(&o->registerModule);
    } else if (arg == "--play") {
      ok = value(&o->playWav);
    } else if (arg == "--record") {
      ok = value(&o->recordWav);
    } else if (arg == "--buffer") {
      // 0 is refused because the field uses it for the driver's preferred size, which is chosen by
      // leaving the option out.
      ok = value(&v) && (ToLong(v, 1, 1 << 20, &o->bufferSize) ||
                         (*error = "bad buffer size: " + v + " (a number of frames, 1 or more)", false));
    } else if (arg == "--rate") {
      ok = value(&v) && (ToRate(v, &o->sampleRate) || (*error = "bad sample rate: " + v, false));
    } else if (arg == "--inputs") {
      ok = value(&v) && (ToList(v, &o->inputs) || (*error = "bad channel list: " + v, false));
    } else if (arg == "--outputs") {
      ok = value(&v) && (ToList(v, &o->outputs) || (*error = "bad channel list: " + v, false));
    } else if (arg == "--switches") {
      ok = value(&v) && (ToLong(v, 1, 100000000, &o->switches) || (*error = "bad number of switches: " + v, false));
    } else if (arg == "--delay") {
      ok = value(&v) && (ToLong(v, 0, 10000, &o->delayMs) || (*error = "bad delay: " + v, false));
    } else {
      *error = "unknown option: " + arg;
      return false;
    }
    // Parsing stops at the first bad option, so one error is reported at a time. --help does not
    // end the walk: a bad option after it still fails.
    if (!ok) return false;
  }
  // Values given on the command line are at least 1 Hz, so above 0 means that --sine was used.
  if (o->sineHz > 0 && !o->playWav.empty()) {
    *error = "--sine and --play exclude each other";
    return false;
  }
  // The test looks at the value and not at the option's presence, so "--drift 0" passes without
  // --machine.
  if (o->driftPpm != 0 && !o->machine) {
    *error = "--drift needs --machine";
    return false;
  }
  if (o->virtualClock && !o->machine) {
    *error = "--virtual-clock needs --machine";
    return false;
  }
  if (o->virtualClock && o->seconds == 0) {
    *error = "--virtual-clock needs a length (--seconds or --switches)";
    return false;
  }
  // Compared with a fresh Options because clsid has a default and is not empty when unset. Naming
  // the default class explicitly beside --driver therefore passes.
  if (!o->driverName.empty() && o->clsid != Options().clsid) {
    *error = "--driver and --clsid exclude each other";
    return false;
  }
  return true;
}

}  // namespace AsioHost
