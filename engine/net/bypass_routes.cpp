#include "engine/net/bypass_routes.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <iostream>

#include "engine/common/text.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/net_api.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/process/child_process.h"

namespace {

constexpr uint32_t kRouteTimeoutMs = 15000;
constexpr uint32_t kFirewallDeleteTimeoutMs = 1200;
constexpr uint32_t kInterfaceTimeoutMs = 10000;

// The cached gateway, else a fresh one (then cached). "" when none usable.
std::string SessionGateway(SessionRoutes& routes) {
  if (routes.physical_gateway_.empty()) {
    std::string gateway = GetPhysicalGateway();
    if (!IsRoutableIPv4(gateway)) return "";
    routes.physical_gateway_ = gateway;
  }
  return IsRoutableIPv4(routes.physical_gateway_) ? routes.physical_gateway_ : "";
}

int MaskBits(uint32_t mask) {
  int bits = 0;
  for (uint32_t m = mask; m & 0x80000000u; m <<= 1) ++bits;
  return bits;
}

uint32_t NetOrder(const std::string& dotted) {
  uint32_t v = 0;
  ParseIPv4Strict(dotted, &v);
  return htonl(v);
}

bool SameRoute(const MIB_IPFORWARDROW& row, const AddedRoute& r) {
  return row.dwForwardDest == NetOrder(r.destination) && row.dwForwardMask == NetOrder(r.mask) &&
         row.dwForwardNextHop == NetOrder(r.gateway);
}

enum class Presence { kPresent, kAbsent, kUnknown };

Presence RoutePresence(const AddedRoute& r) {
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return Presence::kUnknown;
  for (const auto& row : rows)
    if (SameRoute(row, r)) return Presence::kPresent;
  return Presence::kAbsent;
}

// The subnet lies inside a network some adapter reaches directly (an on-link
// row other than a default one): a route via the gateway would take the LAN
// away from itself.
bool ReachedOnLink(uint32_t network, uint32_t mask) {
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return false;
  for (const auto& row : rows) {
    if (row.dwForwardType != MIB_IPROUTE_TYPE_DIRECT || row.dwForwardMask == 0) continue;
    const uint32_t rowMask = ntohl(row.dwForwardMask);
    if ((mask & rowMask) == rowMask && (network & rowMask) == ntohl(row.dwForwardDest)) return true;
  }
  return false;
}

}  // namespace

void AddSessionRoute(SessionRoutes& routes, const std::string& destination, const std::string& mask,
                     const std::string& gateway, const std::string& note) {
  const AddedRoute route{destination, mask, gateway};
  // Only what a record may name: a start after a crash removes exactly
  // these shapes and refuses every other.
  std::vector<uint32_t> own;
  ReadOwnIpv4Addresses(&own);  // when the list cannot be read, the shape alone decides
  // An uplink whose default route is on-link has its own address for a
  // gateway: the one own address a session's route may go through.
  const OnLinkUplink onLink = GetOnLinkUplink();
  if (CheckRouteShape(route, own, onLink.address) != RouteShape::kFit) {
    TunnelLog::Write("bypass: skipping route to " + destination + " — not a bypass route a record may hold");
    return;
  }
  if (RoutePresence(route) == Presence::kPresent) return;  // not ours: neither replaced nor removed later
  // On disk first: a route that only this process's memory knows would stay
  // until the next reboot if the process died now. Without the record the
  // route is still added (the session needs it); its stop removes it.
  if (!RecordRouteOnDisk(route)) TunnelLog::Write("bypass: WARNING route record not on disk for " + destination);
  uint32_t gatewayValue = 0;
  const bool onLinkGateway = onLink.address != 0 && ParseIPv4Strict(gateway, &gatewayValue) &&
                             gatewayValue == onLink.address;
  const std::string add = SubnetRouteAddCommand(destination, mask, gateway, onLinkGateway ? onLink.ifIndex : 0);
  if (!note.empty()) std::cerr << note << add << std::endl;
  const bool ok = RunHiddenCommand(add, kRouteTimeoutMs, true);
  const Presence after = RoutePresence(route);
  if (after == Presence::kPresent || (after == Presence::kUnknown && ok)) {
    routes.added_.push_back(route);
  } else {
    ForgetRecordedRoutes({route});
  }
}

void DeleteAddedRoutes(const std::vector<AddedRoute>& added) {
  if (added.empty()) return;
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return;  // the record stays for the next start
  const NetApi& api = NetApiTable();
  std::vector<AddedRoute> gone = added;
  for (const auto& row : rows) {
    for (const auto& r : added) {
      if (!SameRoute(row, r)) continue;
      MIB_IPFORWARDROW copy = row;
      if (api.DeleteIpForwardEntry(&copy) != NO_ERROR) {
        gone.erase(std::remove(gone.begin(), gone.end(), r), gone.end());
      }
      break;
    }
  }
  ForgetRecordedRoutes(gone);
}

void AddHostBypassRoutes(SessionRoutes& routes, const std::string& entry) {
  std::string host = BypassEntryHost(entry);
  if (host.empty()) {
    if (!entry.empty()) TunnelLog::Write("bypass: no host route possible for '" + entry + "'");
    return;
  }
  if (LooksLikeIPv4Literal(host) && !IsRoutableIPv4(host)) {
    TunnelLog::Write("bypass: skipping invalid address " + host + " for '" + entry + "'");
    return;
  }
  std::vector<std::string> addresses = ResolveIPv4(host);
  if (addresses.empty()) {
    TunnelLog::Write("bypass: could not resolve '" + host + "'");
    return;
  }
  std::string gateway = SessionGateway(routes);
  if (gateway.empty()) {
    TunnelLog::Write("bypass: no physical gateway, skipping routes for '" + host + "'");
    return;
  }
  for (const std::string& address : addresses) {
    if (address == routes.server_bypass_ip_) continue;
    if (std::find(routes.bypass_ips_.begin(), routes.bypass_ips_.end(), address) != routes.bypass_ips_.end()) continue;
    // Only real addresses reach route (a name may resolve to 0.0.0.0).
    if (!IsRoutableIPv4(address)) {
      TunnelLog::Write("bypass: skipping invalid address " + address + " for '" + host + "'");
      continue;
    }
    if (routes.StopRequested()) return;
    TunnelLog::Write("bypass: " + host + " -> " + address);
    AddSessionRoute(routes, address, "255.255.255.255", gateway);
    routes.bypass_ips_.push_back(address);
  }
}

void AddLanBypassRoutes(SessionRoutes& routes, const std::vector<std::string>& bypassSubnets) {
  if (bypassSubnets.empty()) return;
  std::string gateway = SessionGateway(routes);
  if (gateway.empty()) return;
  for (const std::string& entry : bypassSubnets) {
    BypassSubnet subnet = ParseBypassSubnet(entry);
    if (subnet.verdict == BypassSubnet::Verdict::kMalformed) {
      std::cerr << "VPN Service: skipping malformed bypass subnet: " << entry << std::endl;
      continue;
    }
    if (subnet.verdict == BypassSubnet::Verdict::kNonIPv4) {
      std::cerr << "VPN Service: skipping non-IPv4 bypass subnet: " << entry << std::endl;
      continue;
    }
    uint32_t network = 0, mask = 0;
    ParseIPv4Strict(subnet.network, &network);
    ParseIPv4Strict(subnet.mask, &mask);
    if (ReachedOnLink(network, mask)) {
      TunnelLog::Write("bypass: subnet " + subnet.network + "/" + std::to_string(MaskBits(mask)) +
                       " is reached on-link, no route added");
      continue;
    }
    if (routes.StopRequested()) return;
    AddSessionRoute(routes, subnet.network, subnet.mask, gateway, "VPN Service: Adding LAN bypass route: ");
  }
}

void CloseProxySharingFirewall() { RunHiddenCommand(FirewallRuleDeleteCommand(), kFirewallDeleteTimeoutMs, false); }

void OpenProxySharingFirewall(const std::vector<int32_t>& sharedPorts, const std::filesystem::path& xrayPath,
                              const std::atomic<bool>* running) {
  if (running && !running->load()) return;
  CloseProxySharingFirewall();
  if (sharedPorts.empty()) return;
  std::vector<int32_t> refused;
  std::string list = JoinSharedPorts(sharedPorts, &refused);
  for (int32_t port : refused) TunnelLog::Write("proxy-share: skipping invalid port " + std::to_string(port));
  if (list.empty()) return;
  // The rule shares Xray's inbound only: it names the xray.exe in use.
  std::string program = xrayPath.empty() ? std::string() : morvane::WideToUtf8(xrayPath.wstring());
  if (!IsCommandSafeProgramPath(program)) {
    TunnelLog::Write("proxy-share: no usable xray path, firewall not opened");
    return;
  }
  if (running && !running->load()) return;
  TunnelLog::Write("proxy-share: opening firewall for ports " + list);
  RunHiddenCommand(FirewallRuleAddCommand(list, program), kRouteTimeoutMs, true);
}

void EnableTunnelInterface() {
  std::string name = FindTunnelAdapterName();
  if (name.empty()) return;
  if (!IsCommandSafeAdapterName(name)) {
    TunnelLog::Write("WARNING: adapter name unsafe for netsh, skipped: " + name);
    return;
  }
  RunHiddenCommand(InterfaceEnableCommand(name), kInterfaceTimeoutMs, true);
}

void CleanupNetwork(SessionRoutes& routes, bool hadSharedPorts, const std::function<void()>& restoreDnsAsync) {
  std::cerr << "VPN Service: Cleaning up network configuration..." << std::endl;
  DeleteAddedRoutes(routes.added_);
  // And what a session that died without stopping recorded.
  RemoveRecordedRoutes();
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  if (restoreDnsAsync) restoreDnsAsync();
  if (hadSharedPorts) CloseProxySharingFirewall();
  routes.server_bypass_ip_.clear();
  routes.bypass_ips_.clear();
  routes.added_.clear();
  routes.physical_gateway_.clear();
}
