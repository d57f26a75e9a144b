// The process's link to the machine service: the anchor connection that
// names the process's session, one connection per requesting thread.
#include "kr_machine_link.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kr_machine_protocol.h"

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

bool Call(uint32_t kind, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
  if (!Remote()) return false;
  int fd = ThreadFd();
  if (fd < 0) return false;
  uint32_t answered = 0;
  if (!SendFrame(fd, kind, request) || !ReadFrame(fd, &answered, reply) || answered != kReply) {
    // The service is gone (or broke the protocol): this connection is done.
    ::close(tlConnection.fd);
    tlConnection.fd = -1;
    return false;
  }
  return true;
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
