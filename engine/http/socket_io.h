// The Winsock pieces the HTTP client's streams share: Winsock held for one
// request, an owned socket, a connect with a time-out, and whole sends and
// receives.
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::http {

class WinsockScope {
 public:
  WinsockScope() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockScope() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

class Socket {
 public:
  Socket() = default;
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Connects with a time-out, then sets the send and receive time-outs.
bool ConnectWithTimeout(Socket& sock, const sockaddr* addr, int addrLen, uint32_t timeoutMs,
                        std::string* error);

bool SendAll(SOCKET s, const char* data, size_t len);

// Appends what one recv gives; false on error, time-out or end of stream.
bool RecvSome(SOCKET s, std::string* into);

// Appends until `into` holds `total` bytes; false on error, time-out or end
// of stream.
bool RecvExact(SOCKET s, std::string* into, size_t total);

}  // namespace morvane::http
