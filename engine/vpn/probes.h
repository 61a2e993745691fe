// Connectivity probes of the connect sequence and the routing diagnostics it
// writes to the shared log.
#pragma once

#include <cstdint>
#include <string>

// The two check URLs of the connect probes, in their order.
std::string ProbeUrl1();
std::string ProbeUrl2();
// Test builds point the probes at a local server; the shipped program never
// calls this.
void SetProbeUrlsForTesting(const std::string& first, const std::string& second);

// A timed GET of `url` through Xray's local SOCKS inbound on `port`
// (SOCKS5 CONNECT, TLS for https). Milliseconds until the response head
// arrived, at least 1; -1 on any failure or with port 0.
int ProbeViaSocks(uint16_t port, const std::string& url);

// The same GET made directly (WinHTTP, no proxy).
int ProbeDirect(const std::string& url);

// Whether the best route to 1.0.0.1 leaves through the tunnel.
bool BestRouteViaTunnel();

// The IPv4 default routes, one log line each, then their count.
void LogIPv4DefaultRoutes();

// The diagnostics block: adapter, address, default routes, best route.
void LogConnectDiagnostics(const std::string& physicalGateway, const std::string& serverAddress);
