// HTTP request through a local SOCKS port.
//
// One HTTP/1.1 request (HEAD or GET) to a caller-given http or https URL,
// carried over a SOCKS5 CONNECT to 127.0.0.1:<port> (no authentication), with
// TLS through Schannel for https. With port 0 the same request goes directly
// to the URL's host, which gives the direct path for comparison.
//
// Only the response head is read: the answer counts once its status line and
// headers have arrived, whatever the status.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::http {

struct HttpUrl {
  bool https = false;
  std::string host;       // name or address, without brackets
  bool host_is_ipv6 = false;
  uint16_t port = 0;      // the URL's port, or 443/80 when it gives none (or 0)
  std::string path;       // path and query, "/" at least
};

// Splits an http or https URL. False for another scheme, an empty or
// malformed host, a bad port, or bytes that cannot travel in a request line
// or Host header (controls, blanks, non-ASCII).
bool ParseHttpUrl(const std::string& url, HttpUrl* out);

// The SOCKS5 CONNECT request for host:port: an IPv4 or IPv6 address when the
// host is one, otherwise the name (at most 255 bytes; empty result if longer).
std::string BuildSocks5Connect(const std::string& host, bool hostIsIpv6, uint16_t port);

// Length of the SOCKS5 CONNECT reply that starts with these bytes: 0 while
// more bytes are needed to tell, -1 when the reply is malformed.
int Socks5ReplyLength(const std::string& head);

// The request text: request line, Host, User-Agent, Accept, Connection: close.
std::string BuildHttpRequest(const std::string& method, const HttpUrl& url,
                             const std::string& userAgent);

// When `data` holds a complete response head: true, with the status code
// (0 when the status line is malformed).
bool ParseResponseHead(const std::string& data, int* status);

struct HttpRequestOptions {
  std::string method = "HEAD";
  std::string url;
  uint16_t socks_port = 0;  // 0: direct, without SOCKS
  std::string user_agent = "Morvane/1.0";
  uint32_t timeout_ms = 8000;  // for each of resolve, connect, send and receive
};

struct HttpResult {
  bool ok = false;           // a response head arrived
  int status = 0;            // its status code
  int64_t elapsed_us = 0;    // from the start of the connect to the end of the head
  std::string error;         // why it failed, for diagnostics
};

// Makes the request; never throws.
HttpResult SendHttpRequest(const HttpRequestOptions& options);

}  // namespace morvane::http
