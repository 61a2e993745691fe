// Read-only questions about the machine's routes and adapters. Every call
// takes a fresh snapshot; none changes anything. The decisions are plain
// functions over route rows so they can be checked on their own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <string>
#include <vector>

// Position in `rows` of the physical default route: a default row whose next
// hop is neither 0.0.0.0 nor `tunnelHop` and, when `tunnelIndex` is not 0,
// whose interface is not the tunnel's; smallest Metric1 wins, the earlier row
// on a tie. -1 when there is none. Addresses in network byte order.
int ChoosePhysicalDefaultRoute(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop);

// Some default row goes via `tunnelHop` or (tunnelIndex != 0) lies on the tunnel.
bool TunnelDefaultRouteListedIn(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop);

// A tunnel default row exists and its smallest Metric1 is not above the
// smallest of all default rows.
bool TunnelDefaultRouteWinsIn(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop);

// The first IPv4 address written right after a "Default Gateway ... :" label
// of ipconfig's text (blanks and line ends may come between), skipping labels
// followed by something else, by a part above 255 or by the tunnel's own next
// hop; "" when none.
std::string GatewayFromIpconfigText(const std::string& text);

// Reads the IPv4 route table sorted; false when it cannot be read.
bool ReadIpv4RouteTable(std::vector<MIB_IPFORWARDROW>& rows);

uint32_t GetTunnelInterfaceIndex();
// Next hop of the physical default route, else the ipconfig fallback; "" when none.
std::string GetPhysicalGateway();

// The uplink when its default route is on-link (PPP, some mobile broadband):
// the route's next hop is then an address of its own interface, and a route
// through it is added with that address as its gateway on that interface.
struct OnLinkUplink {
  uint32_t address = 0;  // host order; 0: the physical default route is not on-link (or there is none)
  uint32_t ifIndex = 0;
};
// The decision on the physical default row and the IPv4 addresses of the
// interface it lies on (host order).
OnLinkUplink OnLinkUplinkOf(const MIB_IPFORWARDROW& defaultRow, const std::vector<uint32_t>& interfaceAddresses);
OnLinkUplink GetOnLinkUplink();
// "<next hop>|<interface index>" of the physical default route, "" when none.
std::string GetPhysicalUplinkFingerprint();
bool TunnelDefaultRouteListed();
bool TunnelDefaultRouteWins();
bool TunnelHasAddress();
bool HasIPv6DefaultRoute();
bool IsTunnelAdapterPresent();
// The IPv4 addresses of a host name, in resolver order without repeats, in
// canonical text; an address literal (LooksLikeIPv4Literal) is returned alone
// when it is in the strict form and refused (empty list) otherwise.
std::vector<std::string> ResolveIPv4(const std::string& host);
