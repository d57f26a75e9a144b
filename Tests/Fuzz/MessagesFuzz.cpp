// The machine service's message decoder, over any bytes a client may send:
// the first byte picks the request kind (the side door's requests among
// them), the rest is its payload; then the
// same bytes as a stream of whole messages on a socket. The rules: a request
// that decodes lies wholly inside its payload (every text and byte string a
// view into it), a stream request carries no more frames than allowed, a
// write's frames exactly their DataUsed bytes within their extent and a
// read's none, their extents together no more than a payload; the socket
// reader never hands over a payload larger than allowed.
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "FuzzSupport.h"
#include "kr_machine_protocol.h"

namespace {

using namespace KrMachine;

struct Bounds {
  const char* begin;
  const char* end;
  bool Inside(std::string_view v) const { return v.empty() || (v.data() >= begin && v.data() + v.size() <= end); }
};

void CheckControl(const ControlRequest& r, const Bounds& b) {
  FUZZ_CHECK(b.Inside(r.input));
  FUZZ_CHECK(b.Inside(r.output));
  FUZZ_CHECK(r.frames.size() <= kMaxStreamFrames);
  if (!r.stream) {
    FUZZ_CHECK(r.frames.empty());
    FUZZ_CHECK(r.output.empty() || r.output.size() == r.outputSize);
    FUZZ_CHECK(r.outputSize <= kMaxPayload);
    return;
  }
  FUZZ_CHECK(!r.frames.empty() && r.input.empty() && r.output.empty() && r.outputSize == 0);
  uint64_t room = 0;
  for (const StreamFrame& f : r.frames) {
    FUZZ_CHECK(b.Inside(f.data));
    if (IsStreamWrite(r.code)) {
      FUZZ_CHECK(f.dataUsed <= f.frameExtent && f.data.size() == f.dataUsed);
    } else {
      FUZZ_CHECK(f.data.empty());
    }
    room += f.frameExtent;
  }
  FUZZ_CHECK(room <= kMaxPayload);
}

void ReadAsMessages(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  size_t n = size < 32768 ? size : 32768;  // within the socket's buffer
  if (n) (void)::send(fds[0], data, n, MSG_NOSIGNAL);
  ::close(fds[0]);
  uint32_t kind = 0;
  std::vector<uint8_t> payload;
  while (ReadFrame(fds[1], &kind, &payload)) FUZZ_CHECK(payload.size() <= kMaxPayload);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  const std::vector<uint8_t> payload = in.Rest();
  const Bounds b{reinterpret_cast<const char*>(payload.data()),
                 reinterpret_cast<const char*>(payload.data()) + payload.size()};
  switch (kind % 10) {
    case 0: {
      HelloRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(r.bits == 32 || r.bits == 64);
      break;
    }
    case 1: {
      ControllerRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(payload.size() == 4);
      break;
    }
    case 2: {
      InterfacesRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(payload.size() == 24);
      break;
    }
    case 3: {
      OpenRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(!r.path.empty() && r.path.size() <= 4096 && r.path.size() + 12 == payload.size());
      break;
    }
    case 4: {
      OpenRelativeRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(r.name.size() * 2 + 16 == payload.size());
      break;
    }
    case 5: {
      CloseRequest r;
      if (Decode(payload, &r)) FUZZ_CHECK(payload.size() == 8);
      break;
    }
    case 6: {
      ControlRequest r;
      if (Decode(payload, &r)) CheckControl(r, b);
      break;
    }
    case 8:
    case 9: {
      DoorRequest r;
      if (Decode(payload, kind % 10 == 9, &r)) {
        FUZZ_CHECK(b.Inside(r.qualifier.bytes));
        FUZZ_CHECK(b.Inside(r.value.bytes));
        FUZZ_CHECK(kind % 10 == 9 || r.value.bytes.empty());
      }
      break;
    }
    default: {
      RegistryRequest r;
      if (Decode(payload, &r)) {
        FUZZ_CHECK(b.Inside(r.data));
        FUZZ_CHECK(r.op >= RegOp::KeyExists && r.op <= RegOp::QueryKeyInfo);
      }
      break;
    }
  }
  ReadAsMessages(data, size);
  return 0;
}
