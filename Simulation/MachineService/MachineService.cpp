#include "MachineService.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include <ks.h>

#include "DeviceDoor.h"
#include "KsUserInternal.h"
#include "SimRegistry.h"
#include "kr_dispatcher.h"
#include "kr_win32.h"
#include "SimStatus.h"
#include "kr_machine_protocol.h"

namespace Sim {

using namespace KrMachine;

// A file a client opened: closed as its handle's close would close it when
// the client closes it or its session ends, once no request of the client
// still runs on it.
struct MachineService::File {
  void* context = nullptr;
  std::shared_ptr<void> sharing;  // its place among the opens of its path
  ~File() {
    if (context) KrKsUser::Internal::Close(context);
  }
};

struct MachineService::Session {
  uint64_t id = 0;
  pid_t pid = 0;
  uint32_t bits = 64;
  // The process as the kernel sees it: its bitness, the memory its
  // requests may name.
  std::shared_ptr<KrKernel::UserProcess> process;
  std::mutex mutex;
  uint64_t nextFile = 1;
  std::map<uint64_t, std::shared_ptr<File>> files;
  // The process's shared pages as this process maps them (until the
  // session ends).
  std::vector<std::pair<void*, size_t>> mappings;
  // Its signal words (kSignals), once handed over.
  std::shared_ptr<void> signalWords;
  ~Session() {
    for (auto& [base, length] : mappings) ::munmap(base, length);
  }

  std::shared_ptr<File> Find(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second;
  }
  uint64_t Add(void* context, std::shared_ptr<void> sharing = nullptr) {
    auto file = std::make_shared<File>();
    file->context = context;
    file->sharing = std::move(sharing);
    std::lock_guard lock(mutex);
    uint64_t id = nextFile++;
    files.emplace(id, std::move(file));
    return id;
  }
};

namespace {

// Wakes a connection's thread ahead of a request (an eventfd the thread
// polls beside its socket while it waits).
struct Waker {
  int fd = -1;
  Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void Ring() const {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

struct MachineService::Connection {
  int fd = -1;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  pid_t pid = 0;
  std::shared_ptr<Session> session;
  bool anchor = false;  // the session's first connection: its end ends the session
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

constexpr uint32_t kInvalidHandleError = 6;  // ERROR_INVALID_HANDLE
constexpr uint32_t kSharingViolation = 32;   // ERROR_SHARING_VIOLATION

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

void PutIdentity(Writer& w, const DeviceIdentity& identity) {
  uint8_t bytes[32];
  std::memcpy(bytes, identity.modelKey.data(), 16);
  std::memcpy(bytes + 16, identity.instanceKey.data(), 16);
  w.Bytes(bytes, sizeof bytes);
}

GUID GuidOf(const Guid16& g) {
  GUID out;
  static_assert(sizeof out == sizeof g.bytes);
  std::memcpy(&out, g.bytes, sizeof out);
  return out;
}

}  // namespace

// ---- the clients' events ------------------------------------------------------------

namespace {

// A client's signal words as this process maps them (kSignals): unmapped
// when the session and the last event using them are gone.
struct SignalWords {
  std::atomic<uint32_t>* words = nullptr;
  // The connection of the session's last device control: the thread a
  // signal wakes in the client most often asks next on it (the ASIO
  // driver's streaming thread asks the position as soon as it wakes), so
  // each signal wakes that connection's thread here too, beside the client's.
  std::mutex followerMutex;
  std::shared_ptr<Waker> follower;
  ~SignalWords() {
    if (words) ::munmap(words, kSignalWords * sizeof(uint32_t));
  }
};

// The connection whose request the calling thread runs (-1 elsewhere), and
// its session's signal words.
thread_local int tlServingFd = -1;
thread_local std::shared_ptr<SignalWords> tlServingWords;

// A client's event as the driver holds it: each signal moves the event's
// word and wakes the client's waiters on it; the last reference closes the
// client's pipe, which ends the event on the client's side.
struct ForwardedEvent {
  KEVENT event;  // first: the driver's object is this
  int fd = -1;
  std::shared_ptr<SignalWords> words;
  std::atomic<uint32_t>* word = nullptr;
  std::atomic<int> refs{1};
};

std::mutex gForwardedMutex;
std::set<PVOID>& Forwarded() {
  static std::set<PVOID>* set = new std::set<PVOID>;
  return *set;
}
// What a handle of another kind than an event references (only ever
// dereferenced again).
char gOtherKind;

void Forward(PRKEVENT event) {
  auto* f = reinterpret_cast<ForwardedEvent*>(event);
  // The thread here first: it has a little longer to wake than the
  // client's, which wakes and then sends its request.
  std::shared_ptr<Waker> follower;
  {
    std::lock_guard lock(f->words->followerMutex);
    follower = f->words->follower;
  }
  if (follower) follower->Ring();
  f->word->fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, f->word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// How long a connection's thread spins for the next request before it
// blocks: after a reply (a client's requests often come in a row) and
// after its waker rang (the request follows the client's wake). A wake of
// a thread that sleeps costs far more than a request on this machine.
constexpr auto kSpinAfterReply = std::chrono::microseconds(30);
constexpr auto kSpinAfterRing = std::chrono::microseconds(300);

// Waits until the connection's socket has something to read (a request, or
// its end): spins until spinUntil, then sleeps; a ring of the waker spins
// again.
void AwaitRequest(int fd, const Waker& waker, std::chrono::steady_clock::time_point spinUntil) {
  for (;;) {
    while (std::chrono::steady_clock::now() < spinUntil) {
      pollfd socket{fd, POLLIN, 0};
      if (::poll(&socket, 1, 0) != 0) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd, POLLIN, 0}};
    int n = ::poll(fds, waker.fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return;  // the read that follows tells what it is
    uint64_t rings = 0;
    (void)!::read(waker.fd, &rings, sizeof rings);
    spinUntil = std::chrono::steady_clock::now() + kSpinAfterRing;
  }
}

PVOID ReferenceClientHandle(void* handle, bool eventsOnly) {
  if (tlServingFd < 0) return KrWin32::ReferenceDispatcherObject(handle, eventsOnly);
  Writer w;
  w.U64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle))).U32(eventsOnly ? 1 : 0);
  uint32_t kind = 0;
  std::vector<uint8_t> payload;
  int pipe = -1;
  if (!SendFrame(tlServingFd, kResolveHandle, w.Data()) ||
      !ReadFrameWithFd(tlServingFd, &kind, &payload, &pipe) || kind != kResolved) {
    if (pipe >= 0) ::close(pipe);
    ::shutdown(tlServingFd, SHUT_RDWR);  // the client broke the protocol
    return nullptr;
  }
  Reader r(payload);
  uint32_t answer = r.U32();
  uint32_t word = answer == 1 ? r.U32() : 0;
  if (!r.Done() || (answer == 1) != (pipe >= 0) || word >= kSignalWords || (answer == 1 && !tlServingWords)) {
    if (pipe >= 0) ::close(pipe);
    return nullptr;
  }
  if (answer == 2) return eventsOnly ? nullptr : &gOtherKind;
  if (answer != 1) return nullptr;
  auto* f = new ForwardedEvent;
  KeInitializeEvent(&f->event, SynchronizationEvent, FALSE);
  KrKernel::MarkForwardedEvent(&f->event);
  f->fd = pipe;
  f->words = tlServingWords;
  f->word = &f->words->words[word];
  std::lock_guard lock(gForwardedMutex);
  Forwarded().insert(f);
  return f;
}

bool DereferenceClientObject(void* object) {
  if (object == &gOtherKind) return true;
  {
    std::lock_guard lock(gForwardedMutex);
    if (Forwarded().count(object)) {
      auto* f = static_cast<ForwardedEvent*>(object);
      if (--f->refs == 0) {
        Forwarded().erase(object);
        ::close(f->fd);
        delete f;
      }
      return true;
    }
  }
  return KrWin32::DereferenceDispatcherObject(object);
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
  // A client gone while its event is signalled must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // The handles a client's request carries are the client's.
  KrKernel::SetEventForwarder(&Forward);
  KrKsUser::Internal::InstallUserHandleTable(&ReferenceClientHandle, &DereferenceClientObject);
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
      session->process = KrKernel::CreateUserProcess(hello.bits == 32);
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
  int passed = -1;
  auto spinUntil = std::chrono::steady_clock::now();
  while (greeted && !stopping_) {
    AwaitRequest(connection->fd, *connection->waker, spinUntil);
    if (!ReadFrameWithFd(connection->fd, &kind, &payload, &passed)) break;
    if (kind == kSignals) {
      bool taken = passed >= 0 && payload.empty() && TakeSignalWords(*connection->session, passed);
      if (passed >= 0) ::close(passed);
      if (!taken || !SendFrame(connection->fd, kReply, Writer().U32(0).Data())) break;
      continue;
    }
    if (kind == kShare) {
      bool shared = passed >= 0 && Share(*connection->session, payload, passed, &reply);
      if (passed >= 0) ::close(passed);
      if (!shared || !SendFrame(connection->fd, kReply, reply)) break;
      continue;
    }
    if (passed >= 0) {
      ::close(passed);
      break;  // nothing else carries a descriptor
    }
    if (kind == kDoorListen) {
      if (payload.empty()) PushDoorEvents(connection->fd);
      break;
    }
    reply.clear();
    tlServingFd = connection->fd;
    {
      std::lock_guard lock(connection->session->mutex);
      tlServingWords = std::static_pointer_cast<SignalWords>(connection->session->signalWords);
    }
    if (kind == kControl && tlServingWords) {
      std::lock_guard lock(tlServingWords->followerMutex);
      tlServingWords->follower = connection->waker;
    }
    bool handled = Handle(*connection, kind, payload, &reply);
    tlServingFd = -1;
    tlServingWords.reset();
    if (!handled) break;  // malformed: dropped
    if (!SendFrame(connection->fd, kReply, reply)) break;
    spinUntil = std::chrono::steady_clock::now() + kSpinAfterReply;
  }
  ::close(connection->fd);
  if (connection->anchor) EndSession(connection->session);
  connection->done = true;
}

namespace {

// What a client's door hears, queued for its connection.
class DoorQueue final : public DoorListener {
 public:
  void OnAttachChanged(const DeviceIdentity& device, bool attached) override {
    Writer w;
    w.U32(1);
    PutIdentity(w, device);
    w.U32(attached ? 1 : 0);
    Push(std::move(w.Data()));
  }
  void OnParamsChanged(const DeviceIdentity& device, const std::vector<ParamChange>& changes) override {
    Writer w;
    w.U32(2);
    PutIdentity(w, device);
    w.U32(static_cast<uint32_t>(changes.size()));
    for (const auto& c : changes) {
      w.U32(static_cast<uint32_t>(c.id)).U32(static_cast<uint32_t>(c.qualifier.type));
      w.Bytes(c.qualifier.bytes.data(), c.qualifier.bytes.size());
      w.U32(static_cast<uint32_t>(c.value.type)).Bytes(c.value.bytes.data(), c.value.bytes.size());
    }
    Push(std::move(w.Data()));
  }
  // The queued messages, after waiting up to the limit for one.
  std::vector<std::vector<uint8_t>> Take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return !queue_.empty(); });
    return std::exchange(queue_, {});
  }

 private:
  void Push(std::vector<uint8_t> message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    ready_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::vector<uint8_t>> queue_;
};

}  // namespace

// A client's door listens: what the service's door hears goes to it until
// it closes the connection or the service stops.
void MachineService::PushDoorEvents(int fd) {
  DoorQueue queue;
  DeviceDoor::Token token = DeviceDoor::Instance().AddListener(&queue);
  bool open = true;
  while (open && !stopping_) {
    for (auto& message : queue.Take(std::chrono::milliseconds(100)))
      if (!SendFrame(fd, kDoorEvent, message)) open = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) open = false;  // the client sends nothing here: closed
  }
  DeviceDoor::Instance().RemoveListener(token);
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
// The copies of a request's buffers are the caller's memory while it runs.
class RequestRanges {
 public:
  explicit RequestRanges(KrKernel::UserProcess& process) : process_(process) {}
  ~RequestRanges() {
    for (const void* base : bases_) KrKernel::RemoveProcessRange(process_, base);
  }
  void Add(const void* base, size_t length) {
    if (!base || !length) return;
    KrKernel::AddProcessRange(process_, base, length, true);
    bases_.push_back(base);
  }

 private:
  KrKernel::UserProcess& process_;
  std::vector<const void*> bases_;
};

void RunControl(KrKernel::UserProcess& process, MachineService::FileData& file, const ControlRequest& r,
                Writer* w) {
  void* context = file.context;
  uint32_t returned = 0;
  RequestRanges ranges(process);
  if (!r.stream) {
    std::vector<uint8_t> input(r.input.begin(), r.input.end());
    std::vector<uint8_t> output(r.outputSize);
    if (!r.output.empty()) std::memcpy(output.data(), r.output.data(), r.output.size());
    ranges.Add(input.data(), input.size());
    ranges.Add(output.data(), output.size());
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
  ranges.Add(headers.data(), size);
  for (auto& b : buffers) ranges.Add(b.data(), b.size());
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

namespace {

// A client's memory file the service may map: sealed against shrinking
// (a client that cut it short would take the pages from under the
// service) and at least length bytes long.
bool SealedAtLeast(int fd, uint64_t length) {
  struct stat st {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= length;
}

}  // namespace

// Maps a client's signal words (once per session).
bool MachineService::TakeSignalWords(Session& session, int fd) {
  const size_t length = kSignalWords * sizeof(uint32_t);
  if (!SealedAtLeast(fd, length)) return false;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return false;
  auto words = std::make_shared<SignalWords>();
  words->words = static_cast<std::atomic<uint32_t>*>(mapped);
  std::lock_guard lock(session.mutex);
  if (session.signalWords) return false;  // handed over already
  session.signalWords = std::move(words);
  return true;
}

// Maps a client's memory file where the driver will find the pages the
// client names by its own addresses.
bool MachineService::Share(Session& session, const std::vector<uint8_t>& payload, int fd, std::vector<uint8_t>* reply) {
  Reader r(payload);
  uint64_t base = r.U64();
  uint64_t length = r.U64();
  if (!r.Done()) return false;
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  uint32_t result = 1;
  if (length && length <= (uint64_t(1) << 32) && base % page == 0 && length % page == 0 &&
      base <= UINT64_MAX - length && SealedAtLeast(fd, length)) {
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      std::lock_guard lock(session.mutex);
      session.mappings.emplace_back(mapped, size_t(length));
      KrKernel::AddSharedRegion(*session.process, uintptr_t(base), size_t(length), mapped);
      result = 0;
    }
  }
  *reply = Writer().U32(result).Data();
  return true;
}

void MachineService::Control(Session& session, const ControlRequest& r, Writer* w) {
  std::shared_ptr<File> file = session.Find(r.file);
  if (!file) {
    w->U32(kInvalidHandleError).U32(0).Bytes(nullptr, 0).U32(0);
    return;
  }
  RunControl(*session.process, *file, r, w);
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
  // The requests run for the client's process.
  KrKernel::ProcessScope scope(session.process.get());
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
      // Opens of one device share it across processes as CreateFile shares
      // it within one.
      std::shared_ptr<void> sharing = KrWin32::ReserveDeviceSharing(r.path, r.access, r.share);
      void* context = nullptr;
      uint32_t error = sharing ? KrKsUser::Internal::Open(r.path, r.access, r.share, &context) : kSharingViolation;
      w.U32(error).U64(error == 0 ? session.Add(context, std::move(sharing)) : 0);
      break;
    }
    case kOpenRelative: {
      OpenRelativeRequest r;
      if (!Decode(payload, &r)) return false;
      std::shared_ptr<File> parent = session.Find(r.parent);
      void* context = nullptr;
      uint32_t error = parent ? KrKsUser::Internal::OpenRelative(parent->context, r.name, r.access, &context)
                              : kInvalidHandleError;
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
      w.U32(file ? 0 : kInvalidHandleError);
      break;  // the file closes here, or after the last request still on it
    }
    case kControl: {
      ControlRequest r;
      if (!Decode(payload, &r)) return false;
      Control(session, r, &w);
      break;
    }
    case kUnshare: {
      Reader r(payload);
      uint64_t base = r.U64();
      if (!r.Done()) return false;
      KrKernel::RemoveSharedRegion(*session.process, uintptr_t(base));
      break;
    }
    case kRegistry: {
      RegistryRequest r;
      if (!Decode(payload, &r)) return false;
      RegistryCall(r, &w);
      break;
    }
    case kDoorDevices: {
      if (!payload.empty()) return false;
      auto devices = DeviceDoor::Instance().Devices();
      w.U32(static_cast<uint32_t>(devices.size()));
      for (const auto& d : devices) {
        PutIdentity(w, d->Identity());
        w.U32(d->IsAttached() ? 1 : 0);
      }
      break;
    }
    case kDoorGet:
    case kDoorSet: {
      DoorRequest r;
      if (!Decode(payload, kind == kDoorSet, &r)) return false;
      DeviceIdentity identity;
      std::memcpy(identity.modelKey.data(), r.identity, 16);
      std::memcpy(identity.instanceKey.data(), r.identity + 16, 16);
      auto device = DeviceDoor::Instance().Find(identity);
      DoorValue qualifier = DoorValue::Of(r.qualifier.type, r.qualifier.bytes.data(), r.qualifier.bytes.size());
      if (kind == kDoorGet) {
        DoorValue value;
        int32_t result = device ? device->GetParam(r.id, qualifier, &value) : kDoorNotAttached;
        w.U32(static_cast<uint32_t>(result)).U32(static_cast<uint32_t>(value.type));
        w.Bytes(value.bytes.data(), value.bytes.size());
      } else {
        DoorValue value = DoorValue::Of(r.value.type, r.value.bytes.data(), r.value.bytes.size());
        w.U32(static_cast<uint32_t>(device ? device->SetParam(r.id, qualifier, value) : kDoorNotAttached));
      }
      break;
    }
    default:
      return false;
  }
  *reply = std::move(w.Data());
  return true;
}

}  // namespace Sim
