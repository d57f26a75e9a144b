/*
 * Builds plain-text reports from a Machine, reading state and formatting it without changing the
 * machine itself. The formatted lines go through one bounded printf-style helper that appends to a
 * string the caller owns. StatusText embeds the device line from DeviceStateText and supplies its
 * indent and line end, so the two must agree on who writes the newline.
 */
#include "SimStatus.h"

#include <cstdarg>
#include <cstdio>

#include "AudioInterface.h"
#include "DeviceObject.h"
#include "SimClock.h"
#include "SimUsbDevice.h"

namespace Sim {

namespace {

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at 511 characters plus the terminator, so a longer line loses its tail,
  // including a closing newline.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *out += line;
}

std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

}  // namespace

std::string FiltersText(const Machine& machine) {
  auto filters = machine.PublishedFilters();
  std::string out;
  Append(&out, "published filters: %zu\n", filters.size());
  for (const auto& f : filters) {
    std::string categories;
    for (const GUID& c : f.categories) categories += (categories.empty() ? "" : ", ") + CategoryName(c);
    // The string Ascii returns is a temporary that lives until this whole call ends, so its
    // c_str() stays valid while Append formats it.
    Append(&out, "  %-28s [%s]\n", f.friendlyName.empty() ? "(no name)" : Ascii(f.friendlyName).c_str(),
           categories.c_str());
    if (!f.userPaths.empty()) Append(&out, "    %s\n", f.userPaths.front().c_str());
  }
  return out;
}

std::string DeviceStateText(const MachineDeviceState& s) {
  std::string out;
  Append(&out, "device: %s, %s, %s, %u Hz, buffer %u frames, latency in %u / out %u frames",
         s.present ? "present" : "absent", s.started ? "started" : "not started", s.streaming ? "streaming" : "idle",
         s.rate, s.bufferFrames, s.inputLatency, s.outputLatency);
  return out;
}

std::string StatusText(const Machine& machine, size_t controller) {
  std::string out;
  Clock& clock = Clock::Instance();
  DeviceObject* device = machine.DriverDevice(controller);
  // A device whose audio or model is null also takes the "no driver device" branch, since the
  // engine is reached through model.
  if (device && device->audio && device->model) {
    StreamEngine& engine = device->model->GetUsbCore()->Engine();
    // Now() counts nanoseconds here: 1500000000 prints as 1.500.
    Append(&out, "t=%7.3f s  clients %ld active  engine %s, ring %u frames\n", double(clock.Now()) / 1e9,
           long(device->audio->ActiveCount()), engine.IsStarted() ? "started" : "stopped", engine.Capacity());
  } else {
    Append(&out, "t=%7.3f s  no driver device\n", double(clock.Now()) / 1e9);
  }
  out += "  " + DeviceStateText(machine.DeviceState(controller)) + "\n";
  SimUsb::Kr4400Device* unit = machine.Controller(controller);
  // Streaming() needs a unit, so an unplugged controller ends the report after the device line.
  if (!unit) {
    out += "  controller: unplugged\n";
    return out;
  }
  SimUsb::OutStats played = unit->Streaming().Out();
  Append(&out, "  controller: played %llu frames, underruns %llu, overruns %llu, captured %llu frames\n",
         (unsigned long long)played.framesConsumed, (unsigned long long)played.underruns,
         (unsigned long long)played.overruns, (unsigned long long)unit->Streaming().In().frames);
  const SimUsb::LoopStats loop = unit->Streaming().Loop();
  if (loop.on)
    Append(&out, "  loop: output converter %u frames, line %u of %u, input converter %u frames\n",
           loop.outConverterFrames, loop.lineFrames, loop.lineDelay, loop.inConverterFrames);
  return out;
}

}  // namespace Sim
