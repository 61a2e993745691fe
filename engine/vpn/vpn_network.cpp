// The network members of the session: thin calls of the route, adapter and
// DNS functions with the session's own state.
#include "engine/config/config_meta.h"
#include "engine/leak/dns_leak_protection.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/route_queries.h"
#include "engine/vpn/vpn_service.h"

std::string VpnService::GetPhysicalGateway() { return ::GetPhysicalGateway(); }

std::vector<std::string> VpnService::ResolveIPv4(const std::string& host) {
  return ::ResolveIPv4(host);
}

bool VpnService::IsTunnelAdapterPresent() { return ::IsTunnelAdapterPresent(); }

void VpnService::AddHostBypassRoutes(const std::string& entry) {
  ::AddHostBypassRoutes(routes_, entry);
}

void VpnService::AddLanBypassRoutes() { ::AddLanBypassRoutes(routes_, meta_.bypassSubnets); }

void VpnService::OpenProxySharingFirewall() {
  ::OpenProxySharingFirewall(meta_.shareProxyPorts, xray_path_, &running_);
}

void VpnService::CleanupNetwork() {
  const bool hadSharedPorts = !meta_.shareProxyPorts.empty();
  ::CleanupNetwork(routes_, hadSharedPorts, [this] { RestoreDnsAsync(); });
  meta_ = morvane::ConfigMeta();
}

bool VpnService::ApplyDnsLeakProtection(const std::string& tunnelAdapterName) {
  const std::wstring xray = xray_path_.wstring();
  DnsLeakSession session{running_, dns_backups_, os_dns_servers_, xray};
  return ::ApplyDnsLeakProtection(session, tunnelAdapterName);
}

void VpnService::RestoreDnsSync() {
  const std::wstring xray = xray_path_.wstring();
  DnsLeakSession session{running_, dns_backups_, os_dns_servers_, xray};
  ::RestoreDnsSync(session);
}

void VpnService::RestoreDnsAsync() { ::RestoreDnsAsync(dns_backups_); }

void VpnService::WaitPendingDnsRestore(int timeoutMs) { ::WaitPendingDnsRestore(timeoutMs); }
