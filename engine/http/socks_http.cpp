#include "engine/http/socks_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstring>

#include "engine/common/ip_address.h"
#include "engine/http/http_chars.h"
#include "engine/http/socket_io.h"
#include "engine/http/tls_stream.h"

namespace morvane::http {

namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool ResolveDirect(const HttpUrl& url, sockaddr_storage* addr, int* len, std::string* error) {
  // Address literals need no resolver round trip.
  uint8_t raw4[4];
  uint8_t raw[16];
  if (!url.host_is_ipv6 && ParseIpv4Address(url.host, raw4)) {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(url.port);
    std::memcpy(&in->sin_addr, raw4, 4);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (url.host_is_ipv6 && ParseIpv6Address(url.host, raw)) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(url.port);
    std::memcpy(&in6->sin6_addr, raw, 16);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string port = std::to_string(url.port);
  if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    *error = "resolve failed";
    return false;
  }
  std::memcpy(addr, res->ai_addr, res->ai_addrlen);
  *len = static_cast<int>(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

HttpResult SendHttpRequestImpl(const HttpRequestOptions& options) {
  HttpResult result;
  HttpUrl url;
  if (!ParseHttpUrl(options.url, &url)) {
    result.error = "unsupported URL";
    return result;
  }
  if (options.method.empty() || !PrintableNoBlank(options.method) ||
      options.user_agent.find_first_of("\r\n") != std::string::npos) {
    result.error = "bad request parameters";
    return result;
  }
  WinsockScope winsock;
  if (!winsock.ok()) {
    result.error = "winsock unavailable";
    return result;
  }

  sockaddr_storage target{};
  int targetLen = 0;
  if (options.socks_port != 0) {
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    in->sin_family = AF_INET;
    in->sin_port = htons(options.socks_port);
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    targetLen = sizeof(sockaddr_in);
  }

  auto start = std::chrono::steady_clock::now();
  if (options.socks_port == 0 && !ResolveDirect(url, &target, &targetLen, &result.error)) {
    return result;
  }
  Socket sock;
  if (!ConnectWithTimeout(sock, reinterpret_cast<const sockaddr*>(&target), targetLen,
                          options.timeout_ms, &result.error)) {
    return result;
  }
  if (options.socks_port != 0 && !Socks5Connect(sock.get(), url, &result.error)) {
    return result;
  }

  std::string request = BuildHttpRequest(options.method, url, options.user_agent);
  std::string head;
  int status = 0;
  if (url.https) {
    TlsStream tls(sock.get());
    if (!tls.Handshake(url.host, &result.error)) return result;
    if (!tls.Send(request)) {
      result.error = "send failed";
      return result;
    }
    while (!ParseResponseHead(head, &status)) {
      if (head.size() > kMaxHead || !tls.RecvSomePlain(&head)) {
        result.error = "no response";
        return result;
      }
    }
  } else {
    if (!SendAll(sock.get(), request.data(), request.size())) {
      result.error = "send failed";
      return result;
    }
    while (!ParseResponseHead(head, &status)) {
      if (head.size() > kMaxHead || !RecvSome(sock.get(), &head)) {
        result.error = "no response";
        return result;
      }
    }
  }
  auto end = std::chrono::steady_clock::now();
  result.ok = true;
  result.status = status;
  result.elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return result;
}

}  // namespace

HttpResult SendHttpRequest(const HttpRequestOptions& options) {
  try {
    return SendHttpRequestImpl(options);
  } catch (...) {
    HttpResult r;
    r.error = "internal error";
    return r;
  }
}

}  // namespace morvane::http
