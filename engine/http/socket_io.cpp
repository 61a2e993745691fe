#include "engine/http/socket_io.h"

#include <ws2tcpip.h>

namespace morvane::http {

bool ConnectWithTimeout(Socket& sock, const sockaddr* addr, int addrLen, uint32_t timeoutMs,
                        std::string* error) {
  sock.reset(socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP));
  if (sock.get() == INVALID_SOCKET) {
    *error = "socket failed: " + std::to_string(WSAGetLastError());
    return false;
  }
  u_long nonBlocking = 1;
  ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
  if (connect(sock.get(), addr, addrLen) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      *error = "connect failed: " + std::to_string(e);
      return false;
    }
    fd_set wr;
    fd_set ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(sock.get(), &wr);
    FD_SET(sock.get(), &ex);
    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    int n = select(0, nullptr, &wr, &ex, &tv);
    if (n <= 0 || FD_ISSET(sock.get(), &ex)) {
      *error = n == 0 ? "connect timed out" : "connect failed";
      return false;
    }
    int soError = 0;
    int len = sizeof(soError);
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
    if (soError != 0) {
      *error = "connect failed: " + std::to_string(soError);
      return false;
    }
  }
  nonBlocking = 0;
  ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
  DWORD t = timeoutMs;
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof(t));
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof(t));
  BOOL noDelay = TRUE;
  setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof(noDelay));
  return true;
}

bool SendAll(SOCKET s, const char* data, size_t len) {
  while (len > 0) {
    int n = send(s, data, static_cast<int>(len), 0);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvSome(SOCKET s, std::string* into) {
  char buf[8192];
  int n = recv(s, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  into->append(buf, static_cast<size_t>(n));
  return true;
}

bool RecvExact(SOCKET s, std::string* into, size_t total) {
  while (into->size() < total) {
    char buf[512];
    size_t want = total - into->size();
    if (want > sizeof(buf)) want = sizeof(buf);
    int n = recv(s, buf, static_cast<int>(want), 0);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace morvane::http
