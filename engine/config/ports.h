// Local ports of the Xray configuration: the SOCKS port searches, the
// VPN-mode remapping of every listener another program holds (the rule
// proxy mode moves its inbounds by too), and the socket tests both modes
// use.
//
// Callers: the VPN connect sequence (RemapBusyPorts right after
// VpnService::InjectXrayConfig, DetectVpnSocksPort for the port tun2socks and
// the probes use); ProxyService's worker, TestCurrentDelay and TestConfigDelay
// (FindProxySocksPort); the plugin's start workers (ExtractSocksPort);
// ProxyService::PrepareConfigFile (the loopback tests, through PortProbe).
//
// Every search runs in time linear in the text and constant stack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/api_address.h"
#include "engine/config/inbounds.h"

namespace morvane {

constexpr uint16_t kDefaultSocksPort = 10807;

// 1 to 5 decimal digits with a value in 1..65535; stores it in *out.
// Anything else returns false and leaves *out untouched. Every port text
// taken from a configuration goes through this rule.
bool ParsePort(const std::string& text, uint16_t* out);

// The SOCKS port searches. Each looks only at the objects of the top-level
// "inbounds" array and takes the first "port" member of the object it
// matched, written before or after its "tag" and "protocol"; an object
// whose port is not a bare number is passed over. Order of preference:
// the tagged inbound, then the first inbound of protocol socks (or mixed,
// which Xray loads as socks; protocol names read as Xray reads them).

// VPN mode, the port RemapBusyPorts tests: a port text that breaks the port
// rule moves on to the next search; 10807 when none yields a port.
uint16_t FindSocksInboundPort(const std::string& config);

// VPN mode, the connect sequence's search on the rewritten configuration:
// the first search that matches decides; a port text that breaks the port
// rule gives 10807.
struct SocksPortDetection {
  uint16_t port = kDefaultSocksPort;
  int pattern = 0;  // 1 tagged, 2 socks protocol before its port, 3 port before protocol; 0 none matched
};
SocksPortDetection DetectVpnSocksPort(const std::string& config);

// The plugin's reading of the SOCKS port of the text it sent (comments
// included: it reads them as the engine does): the VPN-mode searches, the
// first match decides; 10807 otherwise.
uint16_t ExtractSocksPort(const std::string& config);

// Proxy mode (the worker and both delay tests): the inbound tagged
// "in_proxy", else the first socks inbound, else the first inbound with a
// port; the first match decides; 10807 otherwise.
uint16_t FindProxySocksPort(const std::string& config);

// True when an IPv4 TCP socket can be bound to 127.0.0.1 on `port`.
bool IsLoopbackPortFree(uint16_t port);
// False when a TCP socket bound as Xray binds a listener at `at` fails
// because the port is in use or barred there: an IPv4 or IPv6 address by
// itself, an unspecified one (0.0.0.0, ::) as one socket for every address
// of both families. Any other failure (no such local address) is no holder.
bool IsPortFreeAt(const ApiEndpoint& at);
// The port the system assigns to a socket bound to 127.0.0.1 port 0; 0 on failure.
uint16_t FindFreeLoopbackPort();

// The socket tests as replaceable functions ("is this port busy" and "give
// me a free one"), so the text functions need no socket of their own.
// `isFreeAt` tests a port where a listener binds it; without it, `isFree`
// of the port stands for every address.
struct PortProbe {
  std::function<bool(uint16_t)> isFree;
  std::function<uint16_t()> findFree;
  std::function<bool(const ApiEndpoint&)> isFreeAt = nullptr;
};
PortProbe LoopbackPortProbe();  // IsLoopbackPortFree, FindFreeLoopbackPort, IsPortFreeAt

// Whether another program holds the port where a listener binds it.
bool PortHeldAt(const PortProbe& probe, const ApiEndpoint& at);

// Where Xray binds the TCP listener of an inbound whose port is a single
// port under the port rule: its "listen" address as Xray reads it (absent:
// every address, 0.0.0.0; "localhost": 127.0.0.1). Nothing for a range, a
// list or a name as port, and for a listen that is a socket path or no
// address.
std::optional<ApiEndpoint> InboundListenAt(std::string_view s, const config::Inbound& in);

// The rule both modes move inbounds by: the inbound's port is a single port
// and another program holds it where the inbound listens. Sets *port.
bool InboundPortHeld(std::string_view s, const config::Inbound& in, const PortProbe& probe, uint16_t* port);

// Fresh ports for moved listeners: each from the probe, never one of the
// ports `named` (Xray binds those too) nor one an earlier Take gave. A
// probe that handed out only such ports many times in a row has none left
// to give, and is not asked again.
class FreshPorts {
 public:
  FreshPorts(const PortProbe& probe, const std::vector<config::PortRange>& named);
  uint16_t Take();  // 0 when there is none

 private:
  const PortProbe& probe_;
  std::vector<bool> used_;
  bool exhausted_ = false;
};

// A free port from the probe that none of `named` (the ports the inbounds
// name: Xray binds those too) holds; 0 when the probe finds none in a few tries.
uint16_t FindFreeUnnamedPort(const PortProbe& probe, const std::vector<config::PortRange>& named);

// One moved port: the digits text[begin, end) become `port`.
struct PortMove {
  size_t begin, end;
  uint16_t port;
};

// The text with each move's digits replaced (moves in any order), in one copy.
std::string ApplyPortMoves(const std::string& text, std::vector<PortMove> moves);

// Receives the log lines of a rewrite; the default writes to TunnelLog.
using ConfigLogSink = std::function<void(const std::string&)>;
ConfigLogSink TunnelLogSink();

struct PortRemapResult {
  std::string config;
  uint16_t apiPort = 0;  // the API's new port; 0 when not moved
};

// Moves every listener of the configuration whose port another program
// holds (tested where it listens) to a free port that the configuration
// names nowhere else and no other move got: first the SOCKS inbound that
// FindSocksInboundPort matched (its "port" member; 10807 on 127.0.0.1 is
// tested when there is none), then the port where Xray serves the API
// (FindServedApi: the port of the API's own listen, or of the inbound
// routing takes to it), then every other inbound with a single port. One
// log line per move; outbounds are never touched. When the SOCKS port is
// held and no free port is found, nothing is moved. The session then asks
// the statistics where the rewritten text serves them.
PortRemapResult RemapBusyPorts(std::string config);
PortRemapResult RemapBusyPorts(std::string config, const PortProbe& probe, const ConfigLogSink& log);

}  // namespace morvane
