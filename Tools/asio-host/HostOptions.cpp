#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace AsioHost {

namespace {

bool ToLong(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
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
  if (errno || *end || !(v >= 1000 && v <= 1000000)) return false;
  *out = v;
  return true;
}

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

const char* Usage() {
  return "usage: asio-host [options]\n"
         "  --clsid {GUID}        the driver's class (default the KR4400 ASIO driver)\n"
         "  --registry FILE       load a prepared registry first\n"
         "  --register MODULE     register MODULE as the class's in-process server first\n"
         "  --buffer FRAMES       streaming: buffer size (default the preferred size)\n"
         "  --rate HZ             streaming: sample rate\n"
         "  --inputs LIST         streaming: input channels, e.g. 0,1\n"
         "  --outputs LIST        streaming: output channels\n"
         "  --switches N          streaming: number of buffer switches\n"
         "  --delay MS            streaming: delay injected into each switch\n"
         "  --no-output-ready     streaming: do not call outputReady\n"
         "  --play FILE.wav       streaming: play a WAV file on the outputs\n"
         "  --record FILE.wav     streaming: record the inputs into a WAV file\n"
         "  --sine HZ             streaming: play a sine on the outputs\n"
         "  --seconds S           streaming: stream S seconds (0: until Ctrl-C)\n"
         "  --status              streaming: a status screen once a second\n"
         "  --machine             boot the simulated machine here (real time, the\n"
         "                        controller's outputs looped back to its inputs)\n"
         "                        and register the driver beside this program\n"
         "  --drift PPM           with --machine: the controller's clock offset\n"
         "  --verbose             log every call\n"
         "  --help\n";
}

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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
    } else if (arg == "--sine") {
      ok = value(&v) && (ToDouble(v, 1, 20000, &o->sineHz) || (*error = "bad sine frequency: " + v, false));
    } else if (arg == "--seconds") {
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
      ok = value(&v) && (ToLong(v, 1, 1 << 20, &o->bufferSize) || (*error = "bad buffer size: " + v, false));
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
    if (!ok) return false;
  }
  if (o->sineHz > 0 && !o->playWav.empty()) {
    *error = "--sine and --play exclude each other";
    return false;
  }
  if (o->driftPpm != 0 && !o->machine) {
    *error = "--drift needs --machine";
    return false;
  }
  return true;
}

}  // namespace AsioHost
