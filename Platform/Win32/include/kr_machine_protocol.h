// The messages between a program's user-mode stand-ins and the machine
// service (kr4400-machine) over its local socket.
//
// A message is a header of three 32-bit words (kind, payload length,
// reserved 0) and its payload. Payloads are built from fixed-width fields
// (little-endian as the machine is; no pointer, size_t or native record
// crosses the socket, so a 32-bit client and the 64-bit service read the
// same bytes): 32- and 64-bit words, byte strings (a 32-bit length, then the
// bytes) and UTF-8 texts (the same). A reply is one message of kind kReply.
//
// The decoder (Reader and the Decode functions) checks every length against
// what is left of its message before it takes anything, and a message must
// be taken whole: a field past its end, a length beyond it, bytes left over
// or a count larger than the room for it makes the message malformed, and
// the service drops the connection that sent it (it never acts on a part).
//
// Requests and their replies:
//   kHello        version, bits (32 or 64), session (0: a new one)
//                 -> session, the service's pid
//   kStatus       -> the status text
//   kPlug/kUnplug controller -> NTSTATUS
//   kInterfaces   has class, class GUID (16 bytes), enabled only
//                 -> count, then per interface: path, GUID, enabled
//   kOpen         path, access, share -> Win32 error, file id
//   kOpenRelative parent file id, name (UTF-16 bytes), access -> error, file id
//   kClose        file id -> (nothing)
//   kControl      file id, code, input bytes, output size, output bytes
//                 (the caller's output buffer as it stands: property sets
//                 carry their value there), stream frames (see below)
//                 -> error, bytes returned, output bytes, stream results
//   kRegistry     operation, path, name, type, data, index
//                 -> RegStatus, then what the operation answers
//   kDoorDevices  -> count, then per device of the side door: identity (32
//                 bytes), attached
//   kDoorGet      identity, parameter id, qualifier -> result, value
//   kDoorSet      identity, parameter id, qualifier, value -> result
//   kDoorListen   (no reply: the connection then carries kDoorEvent
//                 messages, an attach change or a parameter change each:
//                 1, identity, attached | 2, identity, count, then per
//                 change id, qualifier, value)
//                 A door value is its type code and its bytes.
//
// Handles a request carries (an event a driver references by its handle)
// are the client's: while the request runs the service asks the client on
// the same connection (kResolveHandle: handle, events only), and the client
// answers kResolved (0: no such handle, 1: an event, then the index of its
// signal word, with the write end of a pipe passed along, 2: a handle of
// another kind). The signal words are a memory file of kSignalWords 32-bit
// words the process hands over once, right after its greeting (kSignals,
// the file passed along -> 0 when taken): each signal of the event in the
// service increments its word and wakes the word's waiters (a futex shared
// by both processes), so the client's thread that waits on the event wakes
// with no thread between. The pipe carries nothing: the service's close of
// it (its last reference gone, or the service gone) ends the event's word.
//
// Shared memory: kShare (the process's base address, length; a memory file
// passed along) makes pages of the process pages of the service too, which
// the driver maps when a request names them; kUnshare (base) ends that for
// later requests (the service keeps its mapping until the session ends, so
// a driver that still holds the pages never loses them).
//
// Stream requests (IOCTL_KS_READ_STREAM, IOCTL_KS_WRITE_STREAM) carry no
// headers as the caller holds them (those hold pointers): the output bytes
// are empty and each frame travels as its fields and, for a write, its
// DataUsed bytes; the reply gives back each frame's DataUsed, flags and
// times and, for a read, the bytes captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KrMachine {

constexpr uint32_t kProtocolVersion = 2;
// The largest payload either side sends or takes.
constexpr uint32_t kMaxPayload = 16u << 20;
// The most frames one stream request carries.
constexpr uint32_t kMaxStreamFrames = 64;
// The signal words of a process (kSignals).
constexpr uint32_t kSignalWords = 4096;

enum Kind : uint32_t {
  kHello = 1,
  kStatus = 2,
  kPlug = 3,
  kUnplug = 4,
  kInterfaces = 5,
  kOpen = 6,
  kOpenRelative = 7,
  kClose = 8,
  kControl = 9,
  kRegistry = 10,
  kDoorDevices = 11,
  kDoorGet = 12,
  kDoorSet = 13,
  kDoorListen = 14,
  kResolved = 15,
  kShare = 16,
  kUnshare = 17,
  kSignals = 18,
  kReply = 0x100,
  kDoorEvent = 0x101,
  kResolveHandle = 0x102,
};

struct Header {
  uint32_t kind = 0;
  uint32_t length = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(Header) == 12);

// ---- building and taking payloads
class Writer {
 public:
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Bytes(const void* data, size_t size);
  Writer& Text(std::string_view text) { return Bytes(text.data(), text.size()); }
  const std::vector<uint8_t>& Data() const { return data_; }
  std::vector<uint8_t>& Data() { return data_; }
  // Empty again, its room kept for the next message.
  Writer& Clear() {
    data_.clear();
    return *this;
  }

 private:
  std::vector<uint8_t> data_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  explicit Reader(const std::vector<uint8_t>& data) : Reader(data.data(), data.size()) {}
  uint32_t U32();
  uint64_t U64();
  // A byte string: a view into the message (valid while it is).
  std::string_view Bytes(size_t limit = kMaxPayload);
  std::string Text(size_t limit = 32768) { return std::string(Bytes(limit)); }
  // Raw bytes of a fixed size (no length word).
  bool Fixed(void* out, size_t size);
  // A count of items that each take at least minItem bytes: refused (0 and
  // the reader failed) when they could not fit in what is left.
  uint32_t Count(size_t minItem, uint32_t limit);
  bool Ok() const { return ok_; }
  // Everything taken, nothing left over.
  bool Done() const { return ok_ && left_ == 0; }
  void Fail() { ok_ = false; }

 private:
  const uint8_t* data_;
  size_t left_;
  bool ok_ = true;
};

// ---- requests as the service reads them
struct Guid16 {
  uint8_t bytes[16] = {};
};

struct HelloRequest {
  uint32_t version = 0;
  uint32_t bits = 0;
  uint64_t session = 0;
};
struct ControllerRequest {
  uint32_t controller = 0;
};
struct InterfacesRequest {
  bool hasClass = false;
  Guid16 classGuid;
  bool enabledOnly = false;
};
struct OpenRequest {
  std::string path;
  uint32_t access = 0;
  uint32_t share = 0;
};
struct OpenRelativeRequest {
  uint64_t parent = 0;
  std::u16string name;
  uint32_t access = 0;
};
struct CloseRequest {
  uint64_t file = 0;
};

// One frame of a stream request: the header's fields, without its pointer.
struct StreamFrame {
  uint32_t typeSpecificFlags = 0;
  int64_t presentationTime = 0;
  uint32_t numerator = 0;
  uint32_t denominator = 0;
  int64_t duration = 0;
  uint32_t frameExtent = 0;
  uint32_t dataUsed = 0;
  uint32_t optionsFlags = 0;
  std::string_view data;  // a write's DataUsed bytes (a read's: empty)
};
struct ControlRequest {
  uint64_t file = 0;
  uint32_t code = 0;
  std::string_view input;
  uint32_t outputSize = 0;
  std::string_view output;  // outputSize bytes, or none
  bool stream = false;
  std::vector<StreamFrame> frames;
};
enum class RegOp : uint32_t { KeyExists = 1, CreateKey, QueryValue, SetValue, EnumSubKey, QueryKeyInfo };
struct RegistryRequest {
  RegOp op = RegOp::KeyExists;
  std::string path;
  std::string name;
  uint32_t type = 0;
  std::string_view data;
  uint32_t index = 0;
};

struct DoorValueField {
  int32_t type = 0;
  std::string_view bytes;
};
struct DoorRequest {
  uint8_t identity[32] = {};
  int32_t id = 0;
  DoorValueField qualifier;
  DoorValueField value;  // kDoorSet only
};

// Each takes a whole payload; false when it is malformed (see above).
bool Decode(const std::vector<uint8_t>& payload, HelloRequest* out);
bool Decode(const std::vector<uint8_t>& payload, ControllerRequest* out);
bool Decode(const std::vector<uint8_t>& payload, InterfacesRequest* out);
bool Decode(const std::vector<uint8_t>& payload, OpenRequest* out);
bool Decode(const std::vector<uint8_t>& payload, OpenRelativeRequest* out);
bool Decode(const std::vector<uint8_t>& payload, CloseRequest* out);
bool Decode(const std::vector<uint8_t>& payload, ControlRequest* out);
bool Decode(const std::vector<uint8_t>& payload, RegistryRequest* out);
// A door request; withValue for kDoorSet.
bool Decode(const std::vector<uint8_t>& payload, bool withValue, DoorRequest* out);

// The stream codes of Kernel Streaming (their frames travel as above).
bool IsStreamCode(uint32_t code);
bool IsStreamWrite(uint32_t code);
// Writes a stream request's frames (used by the client and by tests).
void EncodeFrames(Writer& w, const std::vector<StreamFrame>& frames);

// ---- the socket
// Where the service listens by default: $XDG_RUNTIME_DIR/kr4400-machine.sock,
// or without that folder /tmp/kr4400-machine-<uid>/machine.sock (the folder
// made private to the user on first use).
std::string DefaultSocketPath();
// The socket a program reaches: the path KR_MACHINE_SOCKET names ("none" or
// "" there: no service, the embedded machine), else the default.
std::optional<std::string> ClientSocketPath();

// Whole messages over a stream socket; false when the peer is gone or sent
// something malformed (a payload over kMaxPayload, a reserved word set).
bool SendFrame(int fd, uint32_t kind, const std::vector<uint8_t>& payload);
bool ReadFrame(int fd, uint32_t* kind, std::vector<uint8_t>* payload);
// Connects to a socket path; -1 when nothing listens there.
int ConnectTo(const std::string& path);
// A message with a descriptor passed along (-1: none), and its reading
// (*passed: the descriptor received, or -1).
bool SendFrameWithFd(int fd, uint32_t kind, const std::vector<uint8_t>& payload, int pass);
bool ReadFrameWithFd(int fd, uint32_t* kind, std::vector<uint8_t>* payload, int* passed);

}  // namespace KrMachine
