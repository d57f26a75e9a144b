// The process's link to the machine service: the anchor connection that
// names the process's session, one connection per requesting thread.
#include "kr_machine_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kr_machine_protocol.h"
#include "kr_dispatcher.h"
#include "kr_win32.h"

namespace KrMachine {
namespace {

enum State { kUndecided, kRemote, kLocal };

struct Link {
  std::mutex mutex;
  std::atomic<int> state{kUndecided};
  std::string path;
  uint64_t session = 0;
  int anchor = -1;  // open for the process's lifetime
};

Link& L() {
  static Link* link = new Link;  // never destroyed: threads may outlive statics
  return *link;
}

constexpr uint32_t kBits = sizeof(void*) * 8;

// Greets the service; the session it answers (0 when it refused).
uint64_t Greet(int fd, uint64_t session) {
  Writer w;
  w.U32(kProtocolVersion).U32(kBits).U64(session);
  uint32_t kind = 0;
  std::vector<uint8_t> reply;
  if (!SendFrame(fd, kHello, w.Data()) || !ReadFrame(fd, &kind, &reply) || kind != kReply) return 0;
  Reader r(reply);
  uint64_t answered = r.U64();
  (void)r.U32();  // the service's pid
  return r.Done() ? answered : 0;
}

// The calling thread's connection (closed when the thread ends).
struct ThreadConnection {
  int fd = -1;
  ~ThreadConnection() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local ThreadConnection tlConnection;

int ThreadFd() {
  if (tlConnection.fd >= 0) return tlConnection.fd;
  Link& l = L();
  int fd = ConnectTo(l.path);
  if (fd < 0) return -1;
  if (Greet(fd, l.session) != l.session) {
    ::close(fd);
    return -1;
  }
  tlConnection.fd = fd;
  return fd;
}

// The events the service signals: each has a word of the process's signal
// words (shared with the service, which moves it for each signal; the
// kernel's waits take the signal from it) and a pipe that carries nothing:
// the service's close of its end ends the event's word and reference.
class Relay {
 public:
  // Maps the signal words; their memory file (for the service), or -1.
  int MapWords() {
    void* p = nullptr;
    int fd = SharedMemoryFile("kr4400-signals", kSignalWords * sizeof(uint32_t), &p);
    if (fd < 0) return -1;
    std::lock_guard lock(mutex_);
    words_ = static_cast<std::atomic<uint32_t>*>(p);  // never unmapped: waits may sleep on it
    for (uint32_t i = kSignalWords; i-- > 0;) free_.push_back(i);
    return fd;
  }

  // A word and a pipe for the event (with its reference): the pipe's write
  // end, or -1.
  int Add(PVOID event, uint32_t* word) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    std::lock_guard lock(mutex_);
    if (!words_ || free_.empty() || (wake_[0] < 0 && !StartLocked())) {
      ::close(fds[0]);
      ::close(fds[1]);
      return -1;
    }
    *word = free_.back();
    free_.pop_back();
    KrKernel::AttachSignalWord(static_cast<PRKEVENT>(event), &words_[*word]);
    pipes_.push_back({fds[0], event, *word});
    (void)::write(wake_[1], "x", 1);
    return fds[1];
  }

 private:
  struct Pipe {
    int fd;
    PVOID event;
    uint32_t word;
  };
  bool StartLocked() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return false;
    }
    std::thread([this] { Run(); }).detach();
    return true;
  }
  void Run() {
    std::vector<pollfd> polled;
    std::vector<Pipe> pipes;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        pipes = pipes_;
      }
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const Pipe& p : pipes) polled.push_back({p.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        ssize_t n = ::read(pipes[i - 1].fd, drain, sizeof drain);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) Drop(pipes[i - 1]);
      }
    }
  }
  void Drop(const Pipe& pipe) {
    KrKernel::DetachSignalWord(static_cast<PRKEVENT>(pipe.event), &words_[pipe.word]);
    {
      std::lock_guard lock(mutex_);
      for (auto it = pipes_.begin(); it != pipes_.end(); ++it)
        if (it->fd == pipe.fd) {
          pipes_.erase(it);
          break;
        }
      free_.push_back(pipe.word);
    }
    ::close(pipe.fd);
    KrWin32::DereferenceDispatcherObject(pipe.event);
  }

  std::mutex mutex_;
  std::atomic<uint32_t>* words_ = nullptr;
  std::vector<uint32_t> free_;
  std::vector<Pipe> pipes_;
  int wake_[2] = {-1, -1};
};

Relay& TheRelay() {
  static Relay* relay = new Relay;  // never destroyed: its thread runs to the end
  return *relay;
}

}  // namespace

int SharedMemoryFile(const char* name, size_t length, void** mapped) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  void* p = ::ftruncate(fd, off_t(length)) == 0 &&
                    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0
                ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  *mapped = p;
  return fd;
}

namespace {

// Hands the process's signal words to the service on its anchor.
bool HandOverSignalWords(int anchor) {
  int fd = TheRelay().MapWords();
  if (fd < 0) return false;
  bool sent = SendFrameWithFd(anchor, kSignals, {}, fd);
  ::close(fd);
  uint32_t kind = 0;
  std::vector<uint8_t> reply;
  if (!sent || !ReadFrame(anchor, &kind, &reply) || kind != kReply) return false;
  Reader r(reply);
  return r.U32() == 0 && r.Done();
}

// How long a requesting thread spins for its reply before it sleeps: the
// service answers most requests within microseconds, a sleeping thread's
// wake costs more than that.
constexpr auto kSpinForReply = std::chrono::microseconds(50);

void AwaitReply(int fd) {
  const auto until = std::chrono::steady_clock::now() + kSpinForReply;
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return;  // the read that follows tells what came
  } while (std::chrono::steady_clock::now() < until);
}

bool AnswerResolve(int fd, const std::vector<uint8_t>& question) {
  Reader r(question);
  uint64_t handle = r.U64();
  bool eventsOnly = r.U32() != 0;
  if (!r.Done() || handle > UINTPTR_MAX) return false;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
  Writer answer;
  int pass = -1;
  uint32_t word = 0;
  if (PVOID event = KrWin32::ReferenceDispatcherObject(h, true)) {
    pass = TheRelay().Add(event, &word);
    if (pass >= 0) {
      answer.U32(1).U32(word);
    } else {
      KrWin32::DereferenceDispatcherObject(event);
      answer.U32(0);
    }
  } else if (PVOID other = KrWin32::ReferenceDispatcherObject(h, false)) {
    KrWin32::DereferenceDispatcherObject(other);
    answer.U32(2);
  } else {
    answer.U32(0);
  }
  (void)eventsOnly;  // the service decides what a kind it did not ask for means
  bool sent = SendFrameWithFd(fd, kResolved, answer.Data(), pass);
  if (pass >= 0) ::close(pass);
  return sent;
}

}  // namespace

void UseEmbeddedMachine() {
  Link& l = L();
  std::lock_guard lock(l.mutex);
  if (l.state == kUndecided) l.state = kLocal;
}

bool Remote() {
  Link& l = L();
  int state = l.state.load(std::memory_order_acquire);
  if (state != kUndecided) return state == kRemote;
  std::lock_guard lock(l.mutex);
  if (l.state != kUndecided) return l.state == kRemote;
  std::optional<std::string> path = ClientSocketPath();
  int fd = path ? ConnectTo(*path) : -1;
  uint64_t session = fd >= 0 ? Greet(fd, 0) : 0;
  if (session != 0 && !HandOverSignalWords(fd)) session = 0;
  if (session == 0) {
    if (fd >= 0) ::close(fd);
    l.state.store(kLocal, std::memory_order_release);
    return false;
  }
  l.path = *path;
  l.session = session;
  l.anchor = fd;
  l.state.store(kRemote, std::memory_order_release);
  return true;
}

bool Call(uint32_t kind, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, int passFd) {
  if (!Remote()) return false;
  int fd = ThreadFd();
  if (fd < 0) return false;
  uint32_t answered = 0;
  bool ok = SendFrameWithFd(fd, kind, request, passFd);
  // While the request runs the service may ask about the handles it carries.
  while (ok) {
    AwaitReply(fd);
    ok = ReadFrame(fd, &answered, reply);
    if (!ok || answered != kResolveHandle) break;
    ok = AnswerResolve(fd, *reply);
  }
  if (!ok || answered != kReply) {
    // The service is gone (or broke the protocol): this connection is done.
    ::close(tlConnection.fd);
    tlConnection.fd = -1;
    return false;
  }
  return true;
}

int Subscribe(uint32_t kind) {
  if (!Remote()) return -1;
  Link& l = L();
  int fd = ConnectTo(l.path);
  if (fd < 0) return -1;
  if (Greet(fd, l.session) != l.session || !SendFrame(fd, kind, {})) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool CallAt(const std::string& path, uint32_t kind, const std::vector<uint8_t>& request,
            std::vector<uint8_t>* reply) {
  int fd = ConnectTo(path);
  if (fd < 0) return false;
  uint32_t answered = 0;
  bool ok = Greet(fd, 0) != 0 && SendFrame(fd, kind, request) && ReadFrame(fd, &answered, reply) &&
            answered == kReply;
  ::close(fd);
  return ok;
}

}  // namespace KrMachine
