// The devices of the machine service, as a process that uses it reaches
// them (kr_machine_link.h): the requests of kr_machine_protocol.h. A file's
// context here is the service's id of it. A device control's buffers are copied
// into the request and its reply copied back as the I/O manager would copy
// them; a stream request's headers travel as their fields and data, never
// as the pointers they hold.
#include <ks.h>

#include <algorithm>
#include <cstring>

#include "kr_machine_link.h"
#include "kr_machine_protocol.h"

namespace KrMachine {
namespace {

constexpr uint32_t kSuccess = 0, kInvalidHandle = 6, kInvalidParameter = 87, kDeviceNotConnected = 1167;

void* ContextOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint64_t IdOf(void* context) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)); }

// An open's reply: its error and, on success, the file's id.
uint32_t Opened(bool sent, const std::vector<uint8_t>& reply, void** context) {
  if (!sent) return kDeviceNotConnected;
  Reader r(reply);
  uint32_t error = r.U32();
  uint64_t id = r.U64();
  if (!r.Done()) return kDeviceNotConnected;
  if (error == kSuccess) {
    if (id == 0 || id > UINTPTR_MAX) return kDeviceNotConnected;
    *context = ContextOf(id);
  }
  return error;
}

uint32_t Stream(uint64_t file, uint32_t code, void* out, uint32_t outSize, uint32_t* returned) {
  auto* headers = static_cast<KSSTREAM_HEADER*>(out);
  if (!headers || outSize < sizeof(KSSTREAM_HEADER) || outSize % sizeof(KSSTREAM_HEADER)) return kInvalidParameter;
  const size_t count = outSize / sizeof(KSSTREAM_HEADER);
  if (count > kMaxStreamFrames) return kInvalidParameter;
  const bool write = code == IOCTL_KS_WRITE_STREAM;
  std::vector<StreamFrame> frames(count);
  for (size_t i = 0; i < count; ++i) {
    const KSSTREAM_HEADER& h = headers[i];
    if (h.Size != sizeof(KSSTREAM_HEADER) || (write && h.DataUsed > h.FrameExtent)) return kInvalidParameter;
    if (h.FrameExtent && !h.Data) return kInvalidParameter;
    StreamFrame& f = frames[i];
    f.typeSpecificFlags = h.TypeSpecificFlags;
    f.presentationTime = h.PresentationTime.Time;
    f.numerator = h.PresentationTime.Numerator;
    f.denominator = h.PresentationTime.Denominator;
    f.duration = h.Duration;
    f.frameExtent = h.FrameExtent;
    f.dataUsed = write ? h.DataUsed : 0;
    f.optionsFlags = h.OptionsFlags;
    if (write && h.DataUsed) f.data = std::string_view(static_cast<const char*>(h.Data), h.DataUsed);
  }
  Writer w;
  w.U64(file).U32(code).Bytes(nullptr, 0).U32(0).Bytes(nullptr, 0);
  EncodeFrames(w, frames);
  std::vector<uint8_t> reply;
  if (!Call(kControl, w.Data(), &reply)) return kDeviceNotConnected;
  Reader r(reply);
  uint32_t error = r.U32();
  uint32_t done = r.U32();
  r.Bytes();
  uint32_t answered = r.Count(0, kMaxStreamFrames);
  if (!r.Ok() || (answered != 0 && answered != count) || done > count) return kDeviceNotConnected;
  for (uint32_t i = 0; i < answered && r.Ok(); ++i) {
    KSSTREAM_HEADER& h = headers[i];
    uint32_t used = r.U32();
    uint32_t flags = r.U32();
    int64_t time = static_cast<int64_t>(r.U64());
    uint32_t numerator = r.U32();
    uint32_t denominator = r.U32();
    int64_t duration = static_cast<int64_t>(r.U64());
    std::string_view data = r.Bytes();
    if (!r.Ok() || data.size() > h.FrameExtent) return kDeviceNotConnected;
    h.DataUsed = used;
    h.OptionsFlags = flags;
    h.PresentationTime.Time = time;
    h.PresentationTime.Numerator = numerator;
    h.PresentationTime.Denominator = denominator;
    h.Duration = duration;
    if (!write && !data.empty()) std::memcpy(h.Data, data.data(), data.size());
  }
  if (!r.Done()) return kDeviceNotConnected;
  *returned = done * uint32_t(sizeof(KSSTREAM_HEADER));
  return error;
}

}  // namespace

std::vector<DeviceInterface> Interfaces(const GUID* classGuid, bool enabledOnly) {
  Writer w;
  GUID none{};
  w.U32(classGuid ? 1 : 0);
  w.Data().insert(w.Data().end(), reinterpret_cast<const uint8_t*>(classGuid ? classGuid : &none),
                  reinterpret_cast<const uint8_t*>(classGuid ? classGuid : &none) + sizeof(GUID));
  w.U32(enabledOnly ? 1 : 0);
  std::vector<uint8_t> reply;
  std::vector<DeviceInterface> out;
  if (!Call(kInterfaces, w.Data(), &reply)) return out;
  Reader r(reply);
  uint32_t count = r.Count(4 + 4 + sizeof(GUID) + 4, 4096);
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    DeviceInterface info;
    info.userPath = r.Text(4096);
    std::string_view guid = r.Bytes(sizeof(GUID));
    info.enabled = r.U32() != 0;
    if (guid.size() != sizeof(GUID)) r.Fail();
    if (r.Ok()) std::memcpy(&info.classGuid, guid.data(), sizeof(GUID));
    out.push_back(std::move(info));
  }
  if (!r.Done()) out.clear();
  return out;
}

uint32_t Open(const std::string& userPath, uint32_t access, uint32_t share, void** context) {
  *context = nullptr;
  Writer w;
  w.Text(userPath).U32(access).U32(share);
  std::vector<uint8_t> reply;
  bool sent = Call(kOpen, w.Data(), &reply);
  return Opened(sent, reply, context);
}

uint32_t OpenRelative(void* parent, const std::u16string& name, uint32_t access, void** context) {
  *context = nullptr;
  if (!parent) return kInvalidHandle;
  Writer w;
  w.U64(IdOf(parent)).Bytes(name.data(), name.size() * 2).U32(access);
  std::vector<uint8_t> reply;
  bool sent = Call(kOpenRelative, w.Data(), &reply);
  return Opened(sent, reply, context);
}

void Close(void* context) {
  if (!context) return;
  std::vector<uint8_t> reply;
  Call(kClose, Writer().U64(IdOf(context)).Data(), &reply);
}

uint32_t Control(void* context, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned) {
  *returned = 0;
  if (!context) return kInvalidHandle;
  if (IsStreamCode(code)) return Stream(IdOf(context), code, out, outSize, returned);
  if ((inSize && !in) || (outSize && !out) || inSize > kMaxPayload / 2 || outSize > kMaxPayload / 2)
    return kInvalidParameter;
  // The thread's request and reply keep their room from call to call: a
  // host's buffer switch makes its requests without allocating.
  thread_local Writer w;
  thread_local std::vector<uint8_t> reply;
  w.Clear().U64(IdOf(context)).U32(code).Bytes(in, inSize).U32(outSize).Bytes(out, outSize).U32(0);
  if (!Call(kControl, w.Data(), &reply)) return kDeviceNotConnected;
  Reader r(reply);
  uint32_t error = r.U32();
  uint32_t done = r.U32();
  std::string_view data = r.Bytes(outSize);
  r.U32();
  if (!r.Done() || done != data.size()) return kDeviceNotConnected;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  *returned = done;
  return error;
}

}  // namespace KrMachine
