// The Winsock subset the system uses (ws2_32: the UDP debug sink), over the
// machine's BSD sockets. The names live in the namespace Ws2, since the
// host's socket functions share them. The name lookups go through a
// resolver that tests replace, so no test depends on the network.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace Ws2 {

using SOCKET = intptr_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
};

// 0 on success (sockets need no start-up here).
int WSAStartup(uint16_t versionRequested, WSADATA* data);
int WSAGetLastError();
SOCKET socket(int family, int type, int protocol);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int closesocket(SOCKET s);
// Through the resolver below.
hostent* gethostbyname(const char* name);
int gethostname(char* name, int length);
char* inet_ntoa(in_addr address);
uint32_t inet_addr(const char* dotted);

// The name lookups; the default ones are the machine's.
struct Resolver {
  hostent* (*byName)(const char* name);
  int (*ownName)(char* name, int length);
};
// Installs a resolver (null: the machine's own); returns the previous one.
Resolver SetResolver(const Resolver* resolver);

}  // namespace Ws2
