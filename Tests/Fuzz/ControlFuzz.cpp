// Property requests and pin creation from an application, on the booted
// machine: every property of the control filter's private sets (driver
// control, stream client, extension, MIDI client), the KS pin, general,
// connection and audio sets, the synth sets of the MIDI filter's nodes, and
// pin creation with a fuzzed connection and format on every filter, from a
// 32- or a 64-bit caller. The caller's buffers are exactly the sizes it
// states and end at a page the process may not touch, and they are the only
// memory the process owns, so a pointer inside a request that is not one of
// them is refused as the platform refuses it.
//
// Input: a flags byte (bit 0 a 32-bit caller, bits 1..3 the filter: 0 the
// control filter, else the published filters in turn, bit 4 pin creation),
// then for a property: the set (index byte; 0xFF: 16 bytes of GUID follow),
// id u32, flags u32, the input's further bytes (length u16, bytes) and the
// output's size (u16); for a pin creation: the connection's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "DriverControlProtocol.h"
#include "FuzzSupport.h"
#include "MachineRig.h"
#include "MidiPin.h"

namespace {

const GUID kSets[] = {KSPROPSETID_DriverControl, KSPROPSETID_StreamClient, KSPROPSETID_Extension,
                      KSPROPSETID_MidiClient,    KSPROPSETID_Pin,          KSPROPSETID_General,
                      KSPROPSETID_Connection,    KSPROPSETID_Audio,        KSPROPSETID_Synth,
                      KSPROPSETID_SynthClock};

// Caller memory of exactly `size` bytes, ending where an inaccessible page
// begins (less the few bytes that place its start at `align`); the
// process's only user range while it lives.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size, size_t align = 1) : size_(size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    pages_ = (size + page - 1) / page + 1;
    base_ = static_cast<uint8_t*>(mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) std::abort();
    mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
    data_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base_ + (pages_ - 1) * page - size) & ~(align - 1));
    if (size_ > 0) KrKernel::AddUserRange(data_, size_);
  }
  ~GuardedBuffer() {
    if (size_ > 0) KrKernel::RemoveUserRange(data_);
    munmap(base_, pages_ * size_t(sysconf(_SC_PAGESIZE)));
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* Data() const { return size_ > 0 ? data_ : nullptr; }
  size_t Size() const { return size_; }

 private:
  size_t size_;
  size_t pages_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

std::string FilterPath(uint8_t which) {
  if (which == 0) return Fuzz::TheMachine().ControlFilterPath();
  const std::vector<std::string> paths = Fuzz::FilterPaths();
  return paths.empty() ? std::string() : paths[(which - 1) % paths.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sim::Machine& machine = Fuzz::TheMachine();
  Fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string path = FilterPath((flags >> 1) & 7);
  if (path.empty()) return 0;
  // A dummy range first: from here on only registered ranges are user memory.
  static GuardedBuffer* anchor = new GuardedBuffer(16);
  (void)anchor;
  KrKernel::SetProcessIs32Bit((flags & 1) != 0);

  HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (filter == INVALID_HANDLE_VALUE) {
    KrKernel::SetProcessIs32Bit(false);
    return 0;  // the control filter is opened without sharing: one open at a time
  }
  if ((flags & 0x10) != 0) {
    const std::vector<uint8_t> bytes = in.Rest();
    GuardedBuffer connect(bytes.size(), alignof(KSPIN_CONNECT));
    if (!bytes.empty()) std::memcpy(connect.Data(), bytes.data(), bytes.size());
    HANDLE pin = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_INVALID_PARAMETER;
    // The caller's library reads the format's stated size from the caller's
    // memory: a well-behaved caller states no more than it has (what the
    // format's bytes say inside that size is the driver's to check).
    const size_t formatRoom = bytes.size() >= sizeof(KSPIN_CONNECT) ? bytes.size() - sizeof(KSPIN_CONNECT) : 0;
    if (formatRoom >= sizeof(KSDATAFORMAT)) {
      auto* format = reinterpret_cast<KSDATAFORMAT*>(connect.Data() + sizeof(KSPIN_CONNECT));
      if (format->FormatSize > formatRoom) format->FormatSize = ULONG(formatRoom);
    }
    static_assert(sizeof(KSPIN_CONNECT) % alignof(KSDATAFORMAT) == 0, "the format follows aligned");
    if (formatRoom >= sizeof(KSDATAFORMAT)) {
      machine.RunDriver([&] {
        error = KsCreatePin(filter, reinterpret_cast<PKSPIN_CONNECT>(connect.Data()), GENERIC_READ | GENERIC_WRITE,
                            &pin);
      });
    }
    if (error == ERROR_SUCCESS) {
      Fuzz::SetPinState(pin, KSSTATE_RUN);
      UsbTest::Step(3 * Sim::kMillisecond, Sim::kMillisecond);
      Fuzz::SetPinState(pin, KSSTATE_STOP);
      CloseHandle(pin);
    }
  } else {
    const uint8_t setIndex = in.Byte();
    GUID set;
    if (setIndex == 0xFF) {
      const std::vector<uint8_t> g = in.Bytes(sizeof(GUID));
      std::memset(&set, 0, sizeof set);
      if (!g.empty()) std::memcpy(&set, g.data(), g.size());
    } else {
      set = kSets[setIndex % (sizeof kSets / sizeof kSets[0])];
    }
    const ULONG id = in.U32();
    const ULONG propertyFlags = in.U32();
    // The wait pends, by design, until another request releases it.
    if (set == KSPROPSETID_StreamClient && id == KSPROPERTY_STREAMCLIENT_WAIT) {
      CloseHandle(filter);
      KrKernel::SetProcessIs32Bit(false);
      return 0;
    }
    const std::vector<uint8_t> extra = in.Bytes(in.U16());
    const size_t outSize = in.U16();
    GuardedBuffer input(sizeof(DriverControl::PropertyHeader) + extra.size());
    DriverControl::PropertyHeader header{set, id, propertyFlags};
    std::memcpy(input.Data(), &header, sizeof header);
    if (!extra.empty()) std::memcpy(input.Data() + sizeof header, extra.data(), extra.size());
    GuardedBuffer output(outSize);
    DWORD returned = 0;
    BOOL done = FALSE;
    machine.RunDriver([&] {
      done = DeviceIoControl(filter, IOCTL_KS_PROPERTY, input.Data(), DWORD(input.Size()), output.Data(),
                             DWORD(output.Size()), &returned, nullptr);
    });
    if (done) FUZZ_CHECK(returned <= output.Size());
  }
  CloseHandle(filter);
  UsbTest::Step(2 * Sim::kMillisecond, Sim::kMillisecond);
  KrKernel::SetProcessIs32Bit(false);
  // The controller's log of setup packets is for tests: it does not grow here.
  machine.Controller()->ClearSetupLog();
  return 0;
}
