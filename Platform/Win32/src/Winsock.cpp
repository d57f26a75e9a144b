/*
 * Forwards a small set of Winsock calls to the host's sockets and turns negative host results into
 * the Winsock error values. The two name lookups go through atomic function pointers that
 * SetResolver can swap for the caller's own. A failed host call leaves its errno, which
 * WSAGetLastError returns.
 */
#include "winsock2.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Ws2 {

namespace {

hostent* MachineByName(const char* name) { return ::gethostbyname(name); }
int MachineOwnName(char* name, int length) { return ::gethostname(name, static_cast<size_t>(length)); }

std::atomic<hostent* (*)(const char*)> byName{&MachineByName};
std::atomic<int (*)(char*, int)> ownName{&MachineOwnName};

}  // namespace

int WSAStartup(uint16_t versionRequested, WSADATA* data) {
  if (data) {
    data->wVersion = versionRequested;
    data->wHighVersion = versionRequested;
  }
  return 0;
}

int WSAGetLastError() { return errno; }

SOCKET socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? INVALID_SOCKET : s;
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  // A negative length would become a huge size_t in the cast below.
  if (length < 0) return SOCKET_ERROR;
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
  const ssize_t sent = ::sendto(static_cast<int>(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to,
                                static_cast<socklen_t>(toLength));
  return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

int closesocket(SOCKET s) { return ::close(static_cast<int>(s)) == 0 ? 0 : SOCKET_ERROR; }

hostent* gethostbyname(const char* name) { return byName.load()(name); }

int gethostname(char* name, int length) { return ownName.load()(name, length); }

char* inet_ntoa(in_addr address) { return ::inet_ntoa(address); }

uint32_t inet_addr(const char* dotted) { return ::inet_addr(dotted); }

Resolver SetResolver(const Resolver* resolver) {
  Resolver previous{byName.load(), ownName.load()};
  // A null resolver or a null member restores the machine's own lookup. The returned pair lets the
  // caller put the previous one back.
  byName = resolver && resolver->byName ? resolver->byName : &MachineByName;
  ownName = resolver && resolver->ownName ? resolver->ownName : &MachineOwnName;
  return previous;
}

}  // namespace Ws2
