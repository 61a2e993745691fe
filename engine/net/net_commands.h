// Command lines for route and netsh, and the checks every value passes before
// it may appear in one. Plain text work: no Windows calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Tunnel constants.
inline constexpr char kTunnelNextHop[] = "10.0.85.1";
inline constexpr char kTunnelAddress[] = "10.0.85.2";
inline constexpr char kTunnelMask[] = "255.255.255.0";
inline constexpr char kProxySharingRuleName[] = "Morvane Proxy Sharing";

// Strict IPv4 text (engine/common/ip_address's rule): exactly four decimal
// parts of 0 to 255, separated by single dots, without leading zeros, signs,
// blanks or anything else. Only such a text is its own canonical form, so an
// address that passes can go into a command line as it is and is read back
// the same by every parser. `hostOrder` (optional) receives the value, most
// significant part first.
bool ParseIPv4Strict(const std::string& text, uint32_t* hostOrder);
// The canonical text of a host-order address.
std::string FormatIPv4(uint32_t hostOrder);

// A dotted IPv4 address in the strict form above.
bool IsDottedIPv4(const std::string& text);

// An IPv6 address in any textual form engine/common/ip_address reads
// (hexadecimal groups, one "::", a dotted IPv4 tail), without a zone or a
// prefix length. `bytes` (optional) receives the address in network order.
bool ParseIPv6(const std::string& text, uint8_t (*bytes)[16]);
// The canonical text of an address: lower case, no leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::".
std::string FormatIPv6(const uint8_t (&bytes)[16]);
// The canonical text of an IPv6 address in any form; "" when it is none.
std::string CanonicalIPv6(const std::string& text);
// An IPv6 address in its canonical form, and so fit for a command line as it is.
bool IsCanonicalIPv6(const std::string& text);

// A text that a resolver or route would read as an IPv4 literal rather than
// a host name: its last label (before a final dot) is empty or begins with a
// digit (no top-level domain does), or it holds a plus sign or a blank. Such
// a text is an address or nothing; it is never looked up.
bool LooksLikeIPv4Literal(const std::string& text);

// A dotted IPv4 address fit to be a route's destination or gateway on a
// command line: dotted, and not 0.0.0.0 (whose "route DELETE" would remove
// every default route).
bool IsRoutableIPv4(const std::string& text);

// An adapter name fit to stand between double quotes on a cmd.exe/netsh
// command line: not empty, and free of control characters, double quotes and
// the characters cmd.exe or netsh give a meaning to (% ! ^ & | < > \).
bool IsCommandSafeAdapterName(const std::string& name);

// A program path fit for the firewall rule's program= value: absolute, and free
// of double quotes, percent signs and control characters.
bool IsCommandSafeProgramPath(const std::string& path);

// The host a bypass entry names: the text after "domain:" or "full:" (when the
// prefix is strictly shorter than the entry), "" for any other entry holding a
// ":", else the entry itself.
std::string BypassEntryHost(const std::string& entry);

// One bypass subnet entry, checked and turned into a network and a mask.
struct BypassSubnet {
  enum class Verdict { kOk, kMalformed, kNonIPv4 };
  Verdict verdict = Verdict::kMalformed;
  std::string network;  // the text before "/" (or the whole entry)
  std::string mask;     // dotted mask
};
BypassSubnet ParseBypassSubnet(const std::string& entry);

// "%u.%u.%u.%u" of a mask with `prefix` top bits set (clamped to 0..32).
std::string PrefixMask(int prefix);

// The shared ports that may reach a command line (1..65535), joined by ","
// in order; the refused ones are appended to `refused`.
std::string JoinSharedPorts(const std::vector<int32_t>& ports, std::vector<int32_t>* refused);

std::string HostRouteDeleteCommand(const std::string& address);
std::string HostRouteAddCommand(const std::string& address, const std::string& gateway);
// `onLinkIfIndex` not 0: the gateway is that interface's own address (an
// on-link uplink), and the route goes on that interface.
std::string SubnetRouteAddCommand(const std::string& network, const std::string& mask, const std::string& gateway,
                                  uint32_t onLinkIfIndex = 0);
std::string TunnelDefaultRouteDeleteCommand();
std::string FirewallRuleDeleteCommand();
std::string FirewallRuleAddCommand(const std::string& portList, const std::string& programPath);
std::string InterfaceEnableCommand(const std::string& adapterName);
// The tunnel's address, interface metric and default route (the connect sequence).
std::string SetTunnelAddressCommand(const std::string& adapterName);
std::string TunnelMetricCommand(const std::string& adapterName);
std::string TunnelDefaultRouteAddCommand(const std::string& adapterName);
