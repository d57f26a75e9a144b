// MIDI through the whole driver on the booted machine: what an application
// writes to a MIDI In pin (music-format or DirectMusic records whose sizes
// may lie, SysEx and running status included) goes through the MIDI
// interface and port engine to the bulk OUT pipe; what the controller sends
// on its bulk IN pipe (raw USB-MIDI transfers) goes through the byte parser
// and the receive rings to a MIDI Out pin's frames. Each input opens the
// pins, runs them for 30 ms of the virtual clock and stops and closes them.
// The rule: every request completes once its pin stops, and what a frame
// reports fits in it.
//
// Input: a flags byte (bit 0 DirectMusic writer, bit 1 DirectMusic reader),
// a count of records, each {delta byte, stated size u16, length byte, bytes},
// then USB-MIDI transfers, each {length byte, bytes}.
#include <cstring>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "MachineRig.h"
#include "MidiPin.h"

namespace {

constexpr ULONG kMusicInPin = 0;
constexpr ULONG kDirectMusicInPin = 1;
constexpr ULONG kOutPin = 4;
constexpr size_t kReadFrames = 4;
constexpr size_t kReadFrameBytes = 256;

// The MIDI filter: the one whose pin 0 takes a MIDI connection.
const std::string& MidiFilterPath() {
  static const std::string path = [] {
    for (const std::string& p : Fuzz::FilterPaths()) {
      HANDLE filter = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (filter == INVALID_HANDLE_VALUE) continue;
      HANDLE pin = Fuzz::OpenMusicPin(filter, kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
      const bool midi = pin != INVALID_HANDLE_VALUE;
      if (midi) CloseHandle(pin);
      CloseHandle(filter);
      if (midi) return p;
    }
    std::abort();
  }();
  return path;
}

struct Request {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<KSSTREAM_HEADER> headers;
  BOOL done = FALSE;
};

void Prepare(Request& r, bool write) {
  r.headers.assign(r.frames.size(), KSSTREAM_HEADER{});
  for (size_t i = 0; i < r.frames.size(); ++i) {
    KSSTREAM_HEADER& h = r.headers[i];
    h.Size = sizeof h;
    h.Data = r.frames[i].data();
    h.FrameExtent = ULONG(r.frames[i].size());
    h.DataUsed = write ? ULONG(r.frames[i].size()) : 0;
    h.PresentationTime.Numerator = h.PresentationTime.Denominator = 1;
  }
}

void Send(HANDLE pin, Request* r, DWORD code) {
  DWORD returned = 0;
  r->done = DeviceIoControl(pin, code, nullptr, 0, r->headers.data(), DWORD(r->headers.size() * sizeof(KSSTREAM_HEADER)),
                            &returned, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sim::Machine& machine = Fuzz::TheMachine();
  const std::string& path = MidiFilterPath();
  Fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool directWriter = (flags & 1) != 0;
  const bool directReader = (flags & 2) != 0;

  // The application's frame: one record per entry, as the format lays it out.
  Request write;
  std::vector<uint8_t> frame;
  const size_t records = in.Byte() % 8;
  for (size_t k = 0; k < records; ++k) {
    const uint8_t delta = in.Byte() % 16;
    const uint16_t stated = in.U16();
    const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
    if (directWriter) {
      DMUS_EVENTHEADER h{};
      h.cbEvent = stated;
      h.rtDelta = LONGLONG(delta) * 10000;
      h.dwFlags = 1;
      const size_t at = frame.size();
      frame.resize(at + sizeof h);
      std::memcpy(frame.data() + at, &h, sizeof h);
    } else {
      KSMUSICFORMAT h{delta, stated};
      const size_t at = frame.size();
      frame.resize(at + sizeof h);
      std::memcpy(frame.data() + at, &h, sizeof h);
    }
    frame.insert(frame.end(), bytes.begin(), bytes.end());
  }
  if (!frame.empty()) write.frames.push_back(frame);
  // The controller's transfers.
  std::vector<std::vector<uint8_t>> transfers;
  while (!in.Empty() && transfers.size() < 8) transfers.push_back(in.Bytes(in.Byte() % 65));

  HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FUZZ_CHECK(filter != INVALID_HANDLE_VALUE);
  HANDLE writer = Fuzz::OpenMusicPin(filter, directWriter ? kDirectMusicInPin : kMusicInPin,
                                     directWriter ? KSDATAFORMAT_SUBTYPE_DIRECTMUSIC : KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE reader = Fuzz::OpenMusicPin(filter, kOutPin,
                                     directReader ? KSDATAFORMAT_SUBTYPE_DIRECTMUSIC : KSDATAFORMAT_SUBTYPE_MIDI);
  FUZZ_CHECK(writer != INVALID_HANDLE_VALUE && reader != INVALID_HANDLE_VALUE);
  FUZZ_CHECK(Fuzz::SetPinState(writer, KSSTATE_RUN));
  FUZZ_CHECK(Fuzz::SetPinState(reader, KSSTATE_RUN));

  Request read;
  read.frames.assign(kReadFrames, std::vector<uint8_t>(kReadFrameBytes));
  Prepare(read, false);
  Prepare(write, true);
  std::thread writing;
  if (!write.frames.empty()) writing = std::thread(Send, writer, &write, IOCTL_KS_WRITE_STREAM);
  std::thread reading(Send, reader, &read, IOCTL_KS_READ_STREAM);
  // Real time for the requests to reach their pins before the clock moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const auto& t : transfers) machine.Controller()->QueueMidiIn(t);
  UsbTest::Step(30 * Sim::kMillisecond, Sim::kMillisecond);

  // Stopping gives every frame back.
  Fuzz::SetPinState(writer, KSSTATE_STOP);
  Fuzz::SetPinState(reader, KSSTATE_STOP);
  if (writing.joinable()) writing.join();
  reading.join();
  for (size_t i = 0; i < read.headers.size() && read.done; ++i) {
    FUZZ_CHECK(read.headers[i].DataUsed <= read.headers[i].FrameExtent);
  }
  CloseHandle(reader);
  CloseHandle(writer);
  CloseHandle(filter);
  UsbTest::Step(2 * Sim::kMillisecond, Sim::kMillisecond);
  machine.Controller()->TakeMidiOut();
  // The controller's log of setup packets is for tests: it does not grow here.
  machine.Controller()->ClearSetupLog();
  return 0;
}
