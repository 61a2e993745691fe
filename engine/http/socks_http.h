// HTTP request through a local SOCKS port.
//
// One HTTP/1.1 request (HEAD or GET) to a caller-given http or https URL,
// carried over a SOCKS5 CONNECT to 127.0.0.1:<port> (no authentication), with
// TLS through Schannel for https. With port 0 the same request goes directly
// to the URL's host, which gives the direct path for comparison.
//
// Only the response head is read: the answer counts once its status line and
// headers have arrived, whatever the status.
//
// The pieces live beside this file: the URL (http_url.h), SOCKS5 (socks5.h),
// TLS (tls_stream.h) and the request and response head (http_head.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/http/http_head.h"
#include "engine/http/http_url.h"
#include "engine/http/socks5.h"

namespace morvane::http {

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
