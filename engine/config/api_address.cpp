#include "engine/config/api_address.h"

#include "engine/common/ip_address.h"
#include "engine/config/ports.h"

namespace morvane {

std::optional<ApiEndpoint> ParseApiHost(std::string_view host, uint16_t port) {
  if (port == 0) return std::nullopt;
  ApiEndpoint e;
  e.port = port;
  if (host == "localhost") {
    e.ip[0] = 127;
    e.ip[3] = 1;
    return e;
  }
  uint8_t v4[4];
  if (ParseIpv4Address(host, v4)) {
    for (int k = 0; k < 4; ++k) e.ip[k] = v4[k];
    return e;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!ParseIpv6Address(host, e.ip)) return std::nullopt;
  e.v6 = true;
  return e;
}

std::optional<ApiEndpoint> ParseApiEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  uint16_t port = 0;
  if (!ParsePort(std::string(text.substr(colon + 1)), &port)) return std::nullopt;
  // An IPv6 host stands in brackets here: "::1:10085" says no port.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
  std::optional<ApiEndpoint> e = ParseApiHost(host, port);
  if (e && bracketed != e->v6) return std::nullopt;  // "[1.2.3.4]:1" is no address
  return e;
}

bool IsLoopback(const ApiEndpoint& e) {
  if (!e.v6) return e.ip[0] == 127;
  for (int k = 0; k < 15; ++k) {
    if (e.ip[k] != 0) return false;
  }
  return e.ip[15] == 1;
}

bool IsUnspecified(const ApiEndpoint& e) {
  const int n = e.v6 ? 16 : 4;
  for (int k = 0; k < n; ++k) {
    if (e.ip[k] != 0) return false;
  }
  return true;
}

std::string FormatApiEndpoint(const ApiEndpoint& e) {
  std::string host;
  if (e.v6) {
    host = "[" + FormatIpv6Address(e.ip) + "]";
  } else {
    const uint8_t v4[4] = {e.ip[0], e.ip[1], e.ip[2], e.ip[3]};
    host = FormatIpv4Address(v4);
  }
  return host + ":" + std::to_string(e.port);
}

bool IsLoopbackApiListen(std::string_view listen) {
  std::optional<ApiEndpoint> e = ParseApiEndpoint(listen);
  return e && IsLoopback(*e);
}

std::optional<std::string> ApiQueryAddress(std::string_view listen) {
  std::optional<ApiEndpoint> e = ParseApiEndpoint(listen);
  if (!e) return std::nullopt;
  if (IsUnspecified(*e)) {
    ApiEndpoint loop;
    loop.ip[0] = 127;
    loop.ip[3] = 1;
    loop.port = e->port;
    return FormatApiEndpoint(loop);
  }
  return FormatApiEndpoint(*e);
}

std::optional<std::string> CanonicalApiAddress(const std::string& host, int port) {
  if (port < 1 || port > 65535) return std::nullopt;
  std::optional<ApiEndpoint> e = ParseApiHost(host, static_cast<uint16_t>(port));
  if (!e) return std::nullopt;
  return FormatApiEndpoint(*e);
}

}  // namespace morvane
