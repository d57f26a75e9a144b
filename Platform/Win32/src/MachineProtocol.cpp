// The machine service's messages: payloads, their checked decoding, the
// socket's path and whole messages over it.
#include "kr_machine_protocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace KrMachine {

// KS stream codes: CTL_CODE(FILE_DEVICE_KS, 4, METHOD_NEITHER, FILE_WRITE_ACCESS)
// and CTL_CODE(FILE_DEVICE_KS, 5, METHOD_NEITHER, FILE_READ_ACCESS).
namespace {
constexpr uint32_t kKsWriteStream = (0x2Fu << 16) | (2u << 14) | (4u << 2) | 3u;
constexpr uint32_t kKsReadStream = (0x2Fu << 16) | (1u << 14) | (5u << 2) | 3u;
// Every field of a frame but its data, as the encoder writes them.
constexpr size_t kFrameFieldBytes = 4 + 8 + 4 + 4 + 8 + 4 + 4 + 4 + 4;
}  // namespace

bool IsStreamCode(uint32_t code) { return code == kKsWriteStream || code == kKsReadStream; }
bool IsStreamWrite(uint32_t code) { return code == kKsWriteStream; }

Writer& Writer::U32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  data_.insert(data_.end(), b, b + 4);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  data_.insert(data_.end(), b, b + 8);
  return *this;
}

Writer& Writer::Bytes(const void* data, size_t size) {
  U32(static_cast<uint32_t>(size));
  auto* p = static_cast<const uint8_t*>(data);
  if (size) data_.insert(data_.end(), p, p + size);
  return *this;
}

bool Reader::Fixed(void* out, size_t size) {
  if (!ok_ || size > left_) {
    ok_ = false;
    return false;
  }
  std::memcpy(out, data_, size);
  data_ += size;
  left_ -= size;
  return true;
}

uint32_t Reader::U32() {
  uint32_t v = 0;
  return Fixed(&v, 4) ? v : 0;
}

uint64_t Reader::U64() {
  uint64_t v = 0;
  return Fixed(&v, 8) ? v : 0;
}

std::string_view Reader::Bytes(size_t limit) {
  uint32_t size = U32();
  if (!ok_ || size > left_ || size > limit) {
    ok_ = false;
    return {};
  }
  std::string_view view(reinterpret_cast<const char*>(data_), size);
  data_ += size;
  left_ -= size;
  return view;
}

uint32_t Reader::Count(size_t minItem, uint32_t limit) {
  uint32_t n = U32();
  if (!ok_ || n > limit || (minItem && n > left_ / minItem)) {
    ok_ = false;
    return 0;
  }
  return n;
}

bool Decode(const std::vector<uint8_t>& payload, HelloRequest* out) {
  Reader r(payload);
  out->version = r.U32();
  out->bits = r.U32();
  out->session = r.U64();
  return r.Done() && (out->bits == 32 || out->bits == 64);
}

bool Decode(const std::vector<uint8_t>& payload, ControllerRequest* out) {
  Reader r(payload);
  out->controller = r.U32();
  return r.Done();
}

bool Decode(const std::vector<uint8_t>& payload, InterfacesRequest* out) {
  Reader r(payload);
  uint32_t hasClass = r.U32();
  r.Fixed(out->classGuid.bytes, 16);
  uint32_t enabledOnly = r.U32();
  out->hasClass = hasClass != 0;
  out->enabledOnly = enabledOnly != 0;
  return r.Done() && hasClass <= 1 && enabledOnly <= 1;
}

bool Decode(const std::vector<uint8_t>& payload, OpenRequest* out) {
  Reader r(payload);
  out->path = r.Text(4096);
  out->access = r.U32();
  out->share = r.U32();
  return r.Done() && !out->path.empty() && out->path.find('\0') == std::string::npos;
}

bool Decode(const std::vector<uint8_t>& payload, OpenRelativeRequest* out) {
  Reader r(payload);
  out->parent = r.U64();
  std::string_view name = r.Bytes(65534);
  out->access = r.U32();
  if (!r.Done() || name.size() % 2) return false;
  out->name.assign(name.size() / 2, u'\0');
  if (!name.empty()) std::memcpy(out->name.data(), name.data(), name.size());
  return true;
}

bool Decode(const std::vector<uint8_t>& payload, CloseRequest* out) {
  Reader r(payload);
  out->file = r.U64();
  return r.Done();
}

void EncodeFrames(Writer& w, const std::vector<StreamFrame>& frames) {
  w.U32(static_cast<uint32_t>(frames.size()));
  for (const StreamFrame& f : frames) {
    w.U32(f.typeSpecificFlags).U64(static_cast<uint64_t>(f.presentationTime)).U32(f.numerator).U32(f.denominator);
    w.U64(static_cast<uint64_t>(f.duration)).U32(f.frameExtent).U32(f.dataUsed).U32(f.optionsFlags);
    w.Bytes(f.data.data(), f.data.size());
  }
}

bool Decode(const std::vector<uint8_t>& payload, ControlRequest* out) {
  Reader r(payload);
  out->file = r.U64();
  out->code = r.U32();
  out->input = r.Bytes();
  out->outputSize = r.U32();
  out->output = r.Bytes();
  out->stream = IsStreamCode(out->code);
  out->frames.clear();
  uint32_t count = r.Count(kFrameFieldBytes, kMaxStreamFrames);
  if (!r.Ok()) return false;
  // The room a stream request asks for (its frames' extents) is bounded as
  // a payload is: the service allocates it.
  uint64_t room = 0;
  const bool write = out->code == kKsWriteStream;
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    StreamFrame f;
    f.typeSpecificFlags = r.U32();
    f.presentationTime = static_cast<int64_t>(r.U64());
    f.numerator = r.U32();
    f.denominator = r.U32();
    f.duration = static_cast<int64_t>(r.U64());
    f.frameExtent = r.U32();
    f.dataUsed = r.U32();
    f.optionsFlags = r.U32();
    f.data = r.Bytes();
    room += f.frameExtent;
    // A write carries exactly its DataUsed bytes, within its extent; a read
    // carries none.
    if (write ? (f.dataUsed > f.frameExtent || f.data.size() != f.dataUsed) : !f.data.empty()) r.Fail();
    out->frames.push_back(f);
  }
  if (!r.Done() || room > kMaxPayload) return false;
  if (out->stream) {
    // A stream request's headers are its frames; it has no other buffers.
    return count > 0 && out->input.empty() && out->output.empty() && out->outputSize == 0;
  }
  return count == 0 && (out->output.empty() || out->output.size() == out->outputSize) &&
         out->outputSize <= kMaxPayload;
}

bool Decode(const std::vector<uint8_t>& payload, RegistryRequest* out) {
  Reader r(payload);
  uint32_t op = r.U32();
  out->path = r.Text();
  out->name = r.Text();
  out->type = r.U32();
  out->data = r.Bytes();
  out->index = r.U32();
  out->op = static_cast<RegOp>(op);
  return r.Done() && op >= uint32_t(RegOp::KeyExists) && op <= uint32_t(RegOp::QueryKeyInfo) &&
         out->path.find('\0') == std::string::npos && out->name.find('\0') == std::string::npos;
}

bool Decode(const std::vector<uint8_t>& payload, bool withValue, DoorRequest* out) {
  Reader r(payload);
  std::string_view identity = r.Bytes(sizeof out->identity);
  if (identity.size() != sizeof out->identity) r.Fail();
  if (r.Ok()) std::memcpy(out->identity, identity.data(), sizeof out->identity);
  out->id = static_cast<int32_t>(r.U32());
  out->qualifier.type = static_cast<int32_t>(r.U32());
  out->qualifier.bytes = r.Bytes(65536);
  if (withValue) {
    out->value.type = static_cast<int32_t>(r.U32());
    out->value.bytes = r.Bytes(65536);
  }
  return r.Done();
}

// ---- the socket ----------------------------------------------------------------

std::string DefaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
    return std::string(runtime) + "/kr4400-machine.sock";
  return "/tmp/kr4400-machine-" + std::to_string(::getuid()) + "/machine.sock";
}

std::optional<std::string> ClientSocketPath() {
  if (const char* named = std::getenv("KR_MACHINE_SOCKET")) {
    std::string path = named;
    if (path.empty() || path == "none") return std::nullopt;
    return path;
  }
  return DefaultSocketPath();
}

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, uint32_t kind, const std::vector<uint8_t>& payload) {
  if (payload.size() > kMaxPayload) return false;
  Header h{kind, static_cast<uint32_t>(payload.size()), 0};
  // Header and payload in one send (the header never waits for its
  // payload), gathered from where they are: nothing is allocated.
  iovec io[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr m{};
  m.msg_iov = io;
  m.msg_iovlen = payload.empty() ? 1 : 2;
  while (m.msg_iovlen) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // What was sent leaves the front of the vector.
    for (size_t sent = size_t(n); sent && m.msg_iovlen;) {
      iovec& first = m.msg_iov[0];
      const size_t taken = std::min(sent, first.iov_len);
      first.iov_base = static_cast<uint8_t*>(first.iov_base) + taken;
      first.iov_len -= taken;
      sent -= taken;
      if (first.iov_len == 0) {
        ++m.msg_iov;
        --m.msg_iovlen;
      }
    }
  }
  return true;
}

bool ReadFrame(int fd, uint32_t* kind, std::vector<uint8_t>* payload) {
  Header h;
  if (!ReadAll(fd, &h, sizeof h)) return false;
  if (h.length > kMaxPayload || h.reserved != 0) return false;
  payload->resize(h.length);
  if (h.length && !ReadAll(fd, payload->data(), h.length)) return false;
  *kind = h.kind;
  return true;
}

namespace {
// A message header over one buffer with room for one descriptor.
struct OneDescriptor {
  explicit OneDescriptor(iovec* io) {
    m.msg_iov = io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
};
}  // namespace

bool SendFrameWithFd(int fd, uint32_t kind, const std::vector<uint8_t>& payload, int pass) {
  if (pass < 0) return SendFrame(fd, kind, payload);
  if (payload.size() > kMaxPayload) return false;
  Header h{kind, static_cast<uint32_t>(payload.size()), 0};
  std::vector<uint8_t> message(sizeof h + payload.size());
  std::memcpy(message.data(), &h, sizeof h);
  if (!payload.empty()) std::memcpy(message.data() + sizeof h, payload.data(), payload.size());
  iovec io{message.data(), message.size()};
  OneDescriptor d(&io);
  msghdr& m = d.m;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pass, sizeof(int));
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The descriptor went with the first byte; the rest as usual.
  return WriteAll(fd, message.data() + n, message.size() - size_t(n));
}

bool ReadFrameWithFd(int fd, uint32_t* kind, std::vector<uint8_t>* payload, int* passed) {
  *passed = -1;
  Header h;
  iovec io{&h, sizeof h};
  OneDescriptor d(&io);
  msghdr& m = d.m;
  ssize_t n;
  do n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int received = -1;
    std::memcpy(&received, CMSG_DATA(c), sizeof(int));
    // More than one descriptor: the others are closed.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 1; i < count; ++i) {
      int extra = -1;
      std::memcpy(&extra, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      ::close(extra);
    }
    if (*passed >= 0) ::close(received);
    else *passed = received;
  }
  auto fail = [&] {
    if (*passed >= 0) ::close(*passed);
    *passed = -1;
    return false;
  };
  if (size_t(n) < sizeof h && !ReadAll(fd, reinterpret_cast<uint8_t*>(&h) + n, sizeof h - size_t(n))) return fail();
  if (h.length > kMaxPayload || h.reserved != 0) return fail();
  payload->resize(h.length);
  if (h.length && !ReadAll(fd, payload->data(), h.length)) return fail();
  *kind = h.kind;
  return true;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace KrMachine
