// Local ports of the Xray configuration: the SOCKS port searches, the
// VPN-mode remapping of busy SOCKS and API ports, and the loopback socket
// tests both modes use.
//
// Callers: the VPN connect sequence (RemapBusyPorts right after
// VpnService::InjectXrayConfig, DetectVpnSocksPort for the port tun2socks and
// the probes use); ProxyService's worker, TestCurrentDelay and TestConfigDelay
// (FindProxySocksPort); the plugin's ExtractSocksPort (ExtractSocksPortLenient);
// ProxyService::PrepareConfigFile (the loopback tests, through PortProbe).
//
// Every search runs in time linear in the text and constant stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

constexpr uint16_t kDefaultSocksPort = 10807;

// 1 to 5 decimal digits with a value in 1..65535; stores it in *out.
// Anything else returns false and leaves *out untouched.
bool ParsePort(const std::string& text, uint16_t* out);

// Any run of digits whose value lies in 1..65535 (leading zeros allowed).
bool ParsePortLenient(const std::string& digits, uint16_t* out);

// The searches over a configuration text. Each returns the first match in
// the whole text and its capture (the port digits).
enum class SocksPattern {
  kTaggedInbound,        // "tag": "in_proxy"|"socks-in"|"socks" ... first "port": N after it
  kProtocolBeforePort,   // "protocol": "socks", then "port": N within 500 bytes
  kPortBeforeProtocol,   // "port": N, then "protocol": "socks" within 300 bytes
  kProxyTaggedInbound,   // "tag": "in_proxy" ... first "port": N after it
  kProxyProtocol,        // "protocol": "socks" ... first "port": N after it
  kProxyInbounds,        // "inbounds" ... first "port": N after it
};
bool FindSocksPatternPort(const std::string& config, SocksPattern pattern, std::string* digits);

// VPN mode, the port RemapBusyPorts tests: an invalid capture moves on to
// the next search; 10807 when none yields a port.
uint16_t FindSocksInboundPort(const std::string& config);

// VPN mode, the connect sequence's search on the rewritten configuration:
// the first search that matches decides; an invalid capture gives 10807.
struct SocksPortDetection {
  uint16_t port = kDefaultSocksPort;
  int pattern = 0;  // 1 tagged, 2 protocol before port, 3 port before protocol; 0 none matched
};
SocksPortDetection DetectVpnSocksPort(const std::string& config);

// The plugin's reading of the SOCKS port of the text it sent: the VPN-mode
// searches, lenient conversion, the first match decides; 10807 otherwise.
uint16_t ExtractSocksPortLenient(const std::string& config);

// Proxy mode (the worker and both delay tests): the proxy-mode searches,
// lenient conversion, the first match decides; 10807 otherwise.
uint16_t FindProxySocksPort(const std::string& config);

// True when an IPv4 TCP socket can be bound to 127.0.0.1 on `port`.
bool IsLoopbackPortFree(uint16_t port);
// The port the system assigns to a socket bound to 127.0.0.1 port 0; 0 on failure.
uint16_t FindFreeLoopbackPort();

// The two loopback tests as replaceable functions.
struct PortProbe {
  std::function<bool(uint16_t)> isFree;
  std::function<uint16_t()> findFree;
};
PortProbe LoopbackPortProbe();  // IsLoopbackPortFree and FindFreeLoopbackPort

// Receives the log lines of a rewrite; the default writes to TunnelLog.
using ConfigLogSink = std::function<void(const std::string&)>;
ConfigLogSink TunnelLogSink();

struct PortRemapResult {
  std::string config;
  uint16_t apiPort = 0;  // the new port of the API inbound; 0 when not moved
};

// Moves a busy SOCKS inbound port and a busy API inbound port to free
// loopback ports. The caller sets the session's API address from apiPort.
PortRemapResult RemapBusyPorts(std::string config);
PortRemapResult RemapBusyPorts(std::string config, const PortProbe& probe, const ConfigLogSink& log);

}  // namespace morvane
