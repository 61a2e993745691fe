// The socket tests: each call brings up and tears down Winsock itself.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "engine/config/ports.h"

namespace morvane {
namespace {

// Winsock for the life of one call.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ok_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  ~UniqueSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return addr;
}

// A socket as Go's listener makes one for `at`: an unspecified address
// gives one IPv6 socket that takes both families (IPv4 alone where IPv6
// is missing); no other option is set.
bool BindFails(const ApiEndpoint& at, int* error) {
  const bool any = IsUnspecified(at);
  if (at.v6 || any) {
    UniqueSocket sock(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    if (sock.valid()) {
      if (any) {
        DWORD off = 0;
        setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
      }
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(at.port);
      if (!any) std::memcpy(&addr.sin6_addr, at.ip, 16);
      if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
      *error = WSAGetLastError();
      return true;
    }
    if (at.v6 && !any) {
      *error = WSAGetLastError();
      return true;
    }
  }
  UniqueSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!sock.valid()) {
    *error = WSAGetLastError();
    return true;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(at.port);
  std::memcpy(&addr.sin_addr, at.ip, 4);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
  *error = WSAGetLastError();
  return true;
}

}  // namespace

bool IsPortFreeAt(const ApiEndpoint& at) {
  WinsockSession wsa;
  if (!wsa.ok()) return true;
  int error = 0;
  if (!BindFails(at, &error)) return true;
  // Only a holder makes the port unusable there; a missing address is no
  // reason to move.
  return error != WSAEADDRINUSE && error != WSAEACCES;
}

bool IsLoopbackPortFree(uint16_t port) {
  WinsockSession wsa;
  if (!wsa.ok()) return false;
  UniqueSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!sock.valid()) return false;
  sockaddr_in addr = LoopbackAddress(port);
  return bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

uint16_t FindFreeLoopbackPort() {
  WinsockSession wsa;
  if (!wsa.ok()) return 0;
  UniqueSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!sock.valid()) return 0;
  sockaddr_in addr = LoopbackAddress(0);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
  sockaddr_in bound{};
  int len = sizeof(bound);
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.sin_port);
}

}  // namespace morvane
