#include "MachineService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ks.h>

#include "KsUserInternal.h"
#include "SimRegistry.h"
#include "SimStatus.h"
#include "kr_machine_protocol.h"

namespace Sim {

using namespace KrMachine;

// A file a client opened: closed as its handle's close would close it when
// the client closes it or its session ends, once no request of the client
// still runs on it.
struct MachineService::File {
  void* context = nullptr;
  ~File() {
    if (context) KrKsUser::Internal::Close(context);
  }
};

struct MachineService::Session {
  uint64_t id = 0;
  pid_t pid = 0;
  uint32_t bits = 64;
  std::mutex mutex;
  uint64_t nextFile = 1;
  std::map<uint64_t, std::shared_ptr<File>> files;

  std::shared_ptr<File> Find(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second;
  }
  uint64_t Add(void* context) {
    auto file = std::make_shared<File>();
    file->context = context;
    std::lock_guard lock(mutex);
    uint64_t id = nextFile++;
    files.emplace(id, std::move(file));
    return id;
  }
};

struct MachineService::Connection {
  int fd = -1;
  pid_t pid = 0;
  std::shared_ptr<Session> session;
  bool anchor = false;  // the session's first connection: its end ends the session
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

constexpr uint32_t ERROR_INVALID_HANDLE = 6;

bool SamePrefixNoCase(std::string_view path, std::string_view root) {
  if (path.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(path[i])) != std::tolower(static_cast<unsigned char>(root[i])))
      return false;
  return path.size() == root.size() || path[root.size()] == '\\';
}

// A private folder for the default socket under /tmp: made with mode 0700,
// refused when it is anything but a folder of this user.
bool PrivateFolder(const std::string& folder, std::string* error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    *error = folder + " is not a folder of this user";
    return false;
  }
  if ((st.st_mode & 077) && ::chmod(folder.c_str(), 0700) != 0) {
    *error = "cannot make " + folder + " private";
    return false;
  }
  return true;
}

int Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the socket path is empty or too long: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    int probe = ConnectTo(path);
    if (probe >= 0) {
      ::close(probe);
      *error = "a machine service already listens on " + path;
      return -1;
    }
    ::unlink(path.c_str());  // left by a service that is gone
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Private from the moment it exists.
  mode_t mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(mask);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(bound != 0 ? bindError : errno);
    ::close(fd);
    if (bound == 0) ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

GUID GuidOf(const Guid16& g) {
  GUID out;
  static_assert(sizeof out == sizeof g.bytes);
  std::memcpy(&out, g.bytes, sizeof out);
  return out;
}

}  // namespace

MachineService::MachineService() = default;

MachineService::~MachineService() { Stop(); }

bool MachineService::Start(const ServiceOptions& options, std::string* error) {
  if (started_) {
    *error = "the service runs already";
    return false;
  }
  options_ = options;
  socketPath_ = options.socketPath.empty() ? DefaultSocketPath() : options.socketPath;
  if (options.socketPath.empty() && socketPath_.rfind("/tmp/", 0) == 0 &&
      !PrivateFolder(socketPath_.substr(0, socketPath_.rfind('/')), error))
    return false;

  Registry& registry = Registry::Instance();
  if (!options.registryFile.empty()) {
    struct stat st;
    if (::stat(options.registryFile.c_str(), &st) == 0) {
      std::string why;
      if (!registry.LoadFile(options.registryFile, &why)) {
        *error = "the registry " + options.registryFile + " did not load: " + why;
        return false;
      }
    }
  }
  listenFd_ = Listen(socketPath_, error);
  if (listenFd_ < 0) return false;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Machine* machine = Machine::Boot(options.machine, &status);
  if (!machine) {
    char text[64];
    std::snprintf(text, sizeof text, "the machine did not boot: 0x%08X", unsigned(status));
    *error = text;
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
    return false;
  }
  if (options.loopback)
    for (size_t i = 0; i < machine->ControllerCount(); ++i)
      if (auto* unit = machine->Controller(i)) unit->Streaming().SetLoopback(true, 0);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  stopping_ = false;
  started_ = true;
  SaveIfChanged();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool MachineService::SaveIfChanged() {
  if (options_.registryFile.empty()) return true;
  std::lock_guard lock(saveMutex_);
  Registry& registry = Registry::Instance();
  uint64_t changes = registry.ChangeCount();
  if (changes == savedChanges_) return true;
  if (!registry.SaveFile(options_.registryFile)) return false;
  savedChanges_ = changes;
  return true;
}

std::map<ULONG, KrKernel::PoolUsage> MachineService::Stop() {
  std::map<ULONG, KrKernel::PoolUsage> left;
  if (!started_) return left;
  started_ = false;
  stopping_ = true;
  if (wakePipe_[1] >= 0) (void)::write(wakePipe_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(socketPath_.c_str());
  // Every client connection ends; the sessions close what they left open.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
  }
  for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) sessions.push_back(s);
  }
  for (auto& s : sessions) EndSession(s);
  left = Machine::Shutdown();
  SaveIfChanged();
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return left;
}

size_t MachineService::SessionCount() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string MachineService::Status() {
  std::lock_guard lock(mutex_);
  Machine* machine = Machine::Current();
  if (!machine) return "no machine\n";
  std::string out = FiltersText(*machine);
  for (size_t i = 0; i < machine->ControllerCount(); ++i) {
    if (machine->ControllerCount() > 1) out += "controller " + std::to_string(i + 1) + ":\n";
    out += StatusText(*machine, i);
  }
  out += "sessions: " + std::to_string(sessions_.size()) + "\n";
  return out;
}

void MachineService::Reap() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void MachineService::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = ::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, 200);
    Reap();
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->pid = peer.pid;
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { Serve(connection); });
  }
}

void MachineService::Serve(std::shared_ptr<Connection> connection) {
  uint32_t kind = 0;
  std::vector<uint8_t> payload, reply;
  // The first message greets: a new session, or one of the same process.
  HelloRequest hello;
  bool greeted = ReadFrame(connection->fd, &kind, &payload) && kind == kHello && Decode(payload, &hello) &&
                 hello.version == kProtocolVersion;
  if (greeted) {
    std::lock_guard lock(mutex_);
    if (hello.session == 0) {
      auto session = std::make_shared<Session>();
      session->id = nextSession_++;
      session->pid = connection->pid;
      session->bits = hello.bits;
      sessions_.emplace(session->id, session);
      connection->session = session;
      connection->anchor = true;
    } else {
      auto it = sessions_.find(hello.session);
      if (it != sessions_.end() && it->second->pid == connection->pid && it->second->bits == hello.bits)
        connection->session = it->second;
    }
    greeted = connection->session != nullptr;
  }
  if (greeted) {
    Writer w;
    w.U64(connection->session->id).U32(static_cast<uint32_t>(::getpid()));
    greeted = SendFrame(connection->fd, kReply, w.Data());
  }
  while (greeted && !stopping_ && ReadFrame(connection->fd, &kind, &payload)) {
    reply.clear();
    if (!Handle(*connection, kind, payload, &reply)) break;  // malformed: dropped
    if (!SendFrame(connection->fd, kReply, reply)) break;
  }
  ::close(connection->fd);
  if (connection->anchor) EndSession(connection->session);
  connection->done = true;
}

void MachineService::EndSession(const std::shared_ptr<Session>& session) {
  if (!session) return;
  {
    std::lock_guard lock(mutex_);
    if (!sessions_.erase(session->id)) return;
  }
  std::map<uint64_t, std::shared_ptr<File>> files;
  {
    std::lock_guard lock(session->mutex);
    files.swap(session->files);
  }
  // Later files first (a pin before the filter it was made on).
  while (!files.empty()) files.erase(std::prev(files.end()));
}

namespace {

// A device control on a client's file, with the client's buffers copied in
// and out as the I/O manager copies them; a stream request's frames get
// buffers of their own here.
void RunControl(void* context, const ControlRequest& r, Writer* w) {
  uint32_t returned = 0;
  if (!r.stream) {
    std::vector<uint8_t> input(r.input.begin(), r.input.end());
    std::vector<uint8_t> output(r.outputSize);
    if (!r.output.empty()) std::memcpy(output.data(), r.output.data(), r.output.size());
    uint32_t error = KrKsUser::Internal::Control(context, r.code, input.empty() ? nullptr : input.data(),
                                                 uint32_t(input.size()), output.empty() ? nullptr : output.data(),
                                                 r.outputSize, &returned);
    returned = std::min(returned, r.outputSize);
    w->U32(error).U32(returned).Bytes(output.data(), returned).U32(0);
    return;
  }
  std::vector<KSSTREAM_HEADER> headers(r.frames.size());
  std::vector<std::vector<uint8_t>> buffers(r.frames.size());
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const StreamFrame& f = r.frames[i];
    buffers[i].assign(f.frameExtent, 0);
    if (!f.data.empty()) std::memcpy(buffers[i].data(), f.data.data(), f.data.size());
    KSSTREAM_HEADER& h = headers[i];
    h.Size = sizeof(KSSTREAM_HEADER);
    h.TypeSpecificFlags = f.typeSpecificFlags;
    h.PresentationTime.Time = f.presentationTime;
    h.PresentationTime.Numerator = f.numerator;
    h.PresentationTime.Denominator = f.denominator;
    h.Duration = f.duration;
    h.FrameExtent = f.frameExtent;
    h.DataUsed = f.dataUsed;
    h.Data = buffers[i].empty() ? nullptr : buffers[i].data();
    h.OptionsFlags = f.optionsFlags;
  }
  uint32_t size = uint32_t(headers.size() * sizeof(KSSTREAM_HEADER));
  uint32_t error = KrKsUser::Internal::Control(context, r.code, nullptr, 0, headers.data(), size, &returned);
  // The frames go back in the caller's form: its headers' size.
  w->U32(error).U32(returned == size ? uint32_t(r.frames.size()) : 0).Bytes(nullptr, 0);
  w->U32(uint32_t(headers.size()));
  const bool read = !IsStreamWrite(r.code);
  for (size_t i = 0; i < headers.size(); ++i) {
    const KSSTREAM_HEADER& h = headers[i];
    w->U32(h.DataUsed).U32(h.OptionsFlags).U64(uint64_t(h.PresentationTime.Time));
    w->U32(h.PresentationTime.Numerator).U32(h.PresentationTime.Denominator).U64(uint64_t(h.Duration));
    uint32_t used = read ? std::min<uint32_t>(h.DataUsed, r.frames[i].frameExtent) : 0;
    w->Bytes(buffers[i].data(), used);
  }
}

}  // namespace

void MachineService::Control(Session& session, const ControlRequest& r, Writer* w) {
  std::shared_ptr<File> file = session.Find(r.file);
  if (!file) {
    w->U32(ERROR_INVALID_HANDLE).U32(0).Bytes(nullptr, 0).U32(0);
    return;
  }
  RunControl(file->context, r, w);
}

void MachineService::RegistryCall(const RegistryRequest& r, Writer* w) {
  Registry& registry = Registry::Instance();
  // HKEY_LOCAL_MACHINE (and the classes below it) only: the rest of the
  // registry is the client's own.
  if (!SamePrefixNoCase(r.path, kLocalMachine)) {
    w->U32(uint32_t(RegStatus::NotFound));
    return;
  }
  switch (r.op) {
    case RegOp::KeyExists:
      w->U32(uint32_t(registry.KeyExists(r.path) ? RegStatus::Ok : RegStatus::NotFound));
      break;
    case RegOp::CreateKey: {
      bool created = false;
      RegStatus status = registry.CreateKey(r.path, RegView::Native, &created);
      w->U32(uint32_t(status)).U32(created ? 1 : 0);
      break;
    }
    case RegOp::QueryValue: {
      RegValue value;
      RegStatus status = registry.QueryValue(r.path, RegView::Native, r.name, &value);
      w->U32(uint32_t(status)).U32(value.type).Bytes(value.data.data(), value.data.size());
      break;
    }
    case RegOp::SetValue:
      w->U32(uint32_t(registry.SetValue(r.path, RegView::Native, r.name, r.type, r.data.data(), r.data.size())));
      break;
    case RegOp::EnumSubKey: {
      std::string name;
      RegStatus status = registry.EnumSubKey(r.path, RegView::Native, r.index, &name);
      w->U32(uint32_t(status)).Text(name);
      break;
    }
    case RegOp::QueryKeyInfo: {
      Registry::KeyInfo info;
      RegStatus status = registry.QueryKeyInfo(r.path, RegView::Native, &info);
      w->U32(uint32_t(status)).U64(info.subKeys).U64(info.values).U64(info.maxSubKeyLength);
      w->U64(info.maxValueNameLength).U64(info.maxValueSize);
      break;
    }
  }
}

bool MachineService::Handle(Connection& connection, uint32_t kind, const std::vector<uint8_t>& payload,
                            std::vector<uint8_t>* reply) {
  Session& session = *connection.session;
  Writer w;
  switch (kind) {
    case kStatus: {
      if (!payload.empty()) return false;
      w.Text(Status());
      break;
    }
    case kPlug:
    case kUnplug: {
      ControllerRequest r;
      if (!Decode(payload, &r)) return false;
      std::lock_guard lock(mutex_);
      Machine* machine = Machine::Current();
      NTSTATUS status = STATUS_DEVICE_NOT_READY;
      if (machine && r.controller < machine->ControllerCount()) {
        if (kind == kPlug) {
          status = machine->Plug(r.controller);
          if (NT_SUCCESS(status) && options_.loopback)
            if (auto* unit = machine->Controller(r.controller)) unit->Streaming().SetLoopback(true, 0);
        } else {
          machine->Unplug(r.controller);
          status = STATUS_SUCCESS;
        }
      } else if (machine) {
        status = STATUS_INVALID_PARAMETER;
      }
      w.U32(static_cast<uint32_t>(status));
      break;
    }
    case kInterfaces: {
      InterfacesRequest r;
      if (!Decode(payload, &r)) return false;
      GUID category = GuidOf(r.classGuid);
      auto list = KrKsUser::Internal::Interfaces(r.hasClass ? &category : nullptr, r.enabledOnly);
      w.U32(static_cast<uint32_t>(list.size()));
      for (const auto& info : list) {
        w.Text(info.userPath);
        w.Bytes(&info.classGuid, sizeof info.classGuid);
        w.U32(info.enabled ? 1 : 0);
      }
      break;
    }
    case kOpen: {
      OpenRequest r;
      if (!Decode(payload, &r)) return false;
      void* context = nullptr;
      uint32_t error = KrKsUser::Internal::Open(r.path, r.access, r.share, &context);
      w.U32(error).U64(error == 0 ? session.Add(context) : 0);
      break;
    }
    case kOpenRelative: {
      OpenRelativeRequest r;
      if (!Decode(payload, &r)) return false;
      std::shared_ptr<File> parent = session.Find(r.parent);
      void* context = nullptr;
      uint32_t error = parent ? KrKsUser::Internal::OpenRelative(parent->context, r.name, r.access, &context)
                              : uint32_t(ERROR_INVALID_HANDLE);
      w.U32(error).U64(error == 0 ? session.Add(context) : 0);
      break;
    }
    case kClose: {
      CloseRequest r;
      if (!Decode(payload, &r)) return false;
      std::shared_ptr<File> file;
      {
        std::lock_guard lock(session.mutex);
        auto it = session.files.find(r.file);
        if (it != session.files.end()) {
          file = std::move(it->second);
          session.files.erase(it);
        }
      }
      w.U32(file ? 0 : uint32_t(ERROR_INVALID_HANDLE));
      break;  // the file closes here, or after the last request still on it
    }
    case kControl: {
      ControlRequest r;
      if (!Decode(payload, &r)) return false;
      Control(session, r, &w);
      break;
    }
    case kRegistry: {
      RegistryRequest r;
      if (!Decode(payload, &r)) return false;
      RegistryCall(r, &w);
      break;
    }
    default:
      return false;
  }
  *reply = std::move(w.Data());
  return true;
}

}  // namespace Sim
