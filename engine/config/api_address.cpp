#include "engine/config/api_address.h"

#include <cstdio>

#include "engine/config/ports.h"

namespace morvane {
namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Eight groups of 1 to 4 hex digits, or fewer around one "::".
bool ParseIpv6(std::string_view s, uint8_t* out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // the group index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (count == 8) return false;
    size_t b = i;
    unsigned v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0 && i - b < 4) v = v * 16 + static_cast<unsigned>(HexValue(s[i++]));
    if (i == b) return false;
    groups[count++] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    for (int k = 0; k < 8; ++k) full[k] = groups[k];
  } else {
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
  }
  return true;
}

}  // namespace

bool ParseIpv4Address(std::string_view s, uint8_t (&out)[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t b = i;
    unsigned v = 0;
    while (i < s.size() && IsDigitChar(s[i]) && i - b < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == b || v > 255 || (i - b > 1 && s[b] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

std::string FormatIpv6Address(const uint8_t (&ip)[16]) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>((ip[2 * k] << 8) | ip[2 * k + 1]);
  // The longest run of two or more zero groups (the first of equal runs) is written "::".
  int best = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > bestLen) {
      best = k;
      bestLen = e - k;
    }
    k = e;
  }
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(g[k]));
    out += buf;
  }
  return out;
}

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
  if (!ParseIpv6(host, e.ip)) return std::nullopt;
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
    host = std::to_string(e.ip[0]) + "." + std::to_string(e.ip[1]) + "." + std::to_string(e.ip[2]) + "." +
           std::to_string(e.ip[3]);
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
