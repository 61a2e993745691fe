// SOCKS5 as the HTTP client speaks it: a CONNECT with no authentication,
// its bytes, the length of the reply, and the exchange on a socket.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

#include "engine/http/http_url.h"

namespace morvane::http {

// The SOCKS5 CONNECT request for host:port: an IPv4 or IPv6 address when the
// host is one, otherwise the name (at most 255 bytes; empty result if longer).
std::string BuildSocks5Connect(const std::string& host, bool hostIsIpv6, uint16_t port);

// Length of the SOCKS5 CONNECT reply that starts with these bytes: 0 while
// more bytes are needed to tell, -1 when the reply is malformed.
int Socks5ReplyLength(const std::string& head);

// Asks the SOCKS5 server on the connected socket `s` to connect to the URL's
// host and port; true once it has. `error` says why not.
bool Socks5Connect(SOCKET s, const HttpUrl& url, std::string* error);

}  // namespace morvane::http
