// The network members of the session: thin calls of the route, adapter and
// DNS functions with the session's own state.
#include "engine/config/config_meta.h"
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
  ::OpenProxySharingFirewall(meta_.shareProxyPorts, xray_path_);
}

void VpnService::CleanupNetwork() {
  const bool hadSharedPorts = !meta_.shareProxyPorts.empty();
  ::CleanupNetwork(routes_, hadSharedPorts, [this] { RestoreDnsAsync(); });
  meta_ = morvane::ConfigMeta();
}
