#include "engine/net/bypass_routes.h"

#include <algorithm>
#include <iostream>

#include "engine/common/text.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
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

}  // namespace

void AddHostBypassRoutes(SessionRoutes& routes, const std::string& entry) {
  std::string host = BypassEntryHost(entry);
  if (host.empty()) {
    if (!entry.empty()) TunnelLog::Write("bypass: no host route possible for '" + entry + "'");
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
    // A literal entry is taken as written; only real addresses reach route.
    if (!IsRoutableIPv4(address)) {
      TunnelLog::Write("bypass: skipping invalid address " + address + " for '" + host + "'");
      continue;
    }
    RunHiddenCommand(HostRouteDeleteCommand(address), kRouteTimeoutMs, false);
    TunnelLog::Write("bypass: " + host + " -> " + address);
    RunHiddenCommand(HostRouteAddCommand(address, gateway), kRouteTimeoutMs, true);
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
    RunHiddenCommand(HostRouteDeleteCommand(subnet.network), kRouteTimeoutMs, false);
    std::string add = SubnetRouteAddCommand(subnet.network, subnet.mask, gateway);
    std::cerr << "VPN Service: Adding LAN bypass route: " << add << std::endl;
    RunHiddenCommand(add, kRouteTimeoutMs, true);
  }
}

void CloseProxySharingFirewall() { RunHiddenCommand(FirewallRuleDeleteCommand(), kFirewallDeleteTimeoutMs, false); }

void OpenProxySharingFirewall(const std::vector<int32_t>& sharedPorts, const std::filesystem::path& xrayPath) {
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
  std::vector<std::string> addresses = routes.bypass_ips_;
  if (!routes.server_bypass_ip_.empty()) addresses.push_back(routes.server_bypass_ip_);
  addresses.push_back("8.8.8.8");
  addresses.push_back("1.1.1.1");
  DeleteHostRoutes(addresses);
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  if (restoreDnsAsync) restoreDnsAsync();
  if (hadSharedPorts) CloseProxySharingFirewall();
  routes.server_bypass_ip_.clear();
  routes.bypass_ips_.clear();
  routes.physical_gateway_.clear();
}
