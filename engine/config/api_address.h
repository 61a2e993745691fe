// Addresses of Xray's statistics API: the parsed form of a "host:port"
// text, and the one canonical text ("127.0.0.1:10085", "[::1]:10085") in
// which an address goes onto an xray.exe command line. A user's text never
// goes there as written: it is parsed, and what parses is printed anew.
//
// Callers: the configuration reading of both modes (statistics_address.h,
// the VPN rewriting), XrayApiClient's statistics query, and the service's
// check of a configuration's "api.listen".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct ApiEndpoint {
  bool v6 = false;
  uint8_t ip[16] = {};  // IPv4: the first four bytes
  uint16_t port = 0;
};

// A host as Xray's listener reads it: an IPv4 or IPv6 address as
// engine/common/ip_address reads it (an IPv6 one in brackets or not), or
// "localhost" (its IPv4 loopback, the address Xray binds for it). Nothing
// else: no other name, no path, no blank.
std::optional<ApiEndpoint> ParseApiHost(std::string_view host, uint16_t port);

// "host:port" with one of those hosts, an IPv6 host in brackets, and a port
// under the port rule (1 to 5 digits, 1..65535). Nothing else.
std::optional<ApiEndpoint> ParseApiEndpoint(std::string_view text);

bool IsLoopback(const ApiEndpoint& e);     // 127.0.0.0/8 or ::1
bool IsUnspecified(const ApiEndpoint& e);  // 0.0.0.0 or ::

// The canonical text: dotted decimal, or the shortest IPv6 form in brackets,
// then ":" and the port.
std::string FormatApiEndpoint(const ApiEndpoint& e);

// The service's rule for the "listen" of a configuration's top-level "api":
// a loopback address or "localhost", with a port.
bool IsLoopbackApiListen(std::string_view listen);

// Where the statistics are asked for a listen text: the canonical form of
// the address, an unspecified one (0.0.0.0, ::) asked on 127.0.0.1 (Xray's
// listener takes both families for either); nothing for a text that is no
// address with a port.
std::optional<std::string> ApiQueryAddress(std::string_view listen);

// The canonical "host:port" of a host and port held apart (the API client's
// fields); nothing when the host is none of the hosts above or the port lies
// outside 1..65535.
std::optional<std::string> CanonicalApiAddress(const std::string& host, int port);

}  // namespace morvane
