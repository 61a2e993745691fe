// The routing side of a VPN-mode session: bypass host and subnet routes, the
// proxy-sharing firewall rule, the tunnel interface, and their undoing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What a session remembers of the routes it added; the session object holds one.
struct SessionRoutes {
  std::string physical_gateway_;         // cached physical next hop
  std::string server_bypass_ip_;         // the server address with a bypass host route
  std::vector<std::string> bypass_ips_;  // every further address with a bypass host route
};

// Routes one panel-host or direct-domain entry past the tunnel.
void AddHostBypassRoutes(SessionRoutes& routes, const std::string& entry);

// Routes the configured subnets past the tunnel (not recorded: they stay after the session).
void AddLanBypassRoutes(SessionRoutes& routes, const std::vector<std::string>& bypassSubnets);

// Re-creates the inbound rule for the shared proxy ports, for `xrayPath` only.
void OpenProxySharingFirewall(const std::vector<int32_t>& sharedPorts, const std::filesystem::path& xrayPath);
void CloseProxySharingFirewall();

// Enables the tunnel adapter, when there is one.
void EnableTunnelInterface();

// Deletes every /32 route whose destination is one of `addresses`.
void DeleteHostRoutes(const std::vector<std::string>& addresses);

// Deletes the default routes via 10.0.85.1 or on the tunnel interface; returns
// how many went through the IP Helper interface.
int DropTunnelDefaultRoutes();

// Deletes 10.0.85.2 from every own tunnel adapter; true when one went.
bool ClearTunnelAddress();

// The session's network clean-up: host routes, tunnel routes and address,
// then `restoreDnsAsync`, then the firewall rule (when ports were shared);
// leaves `routes` empty.
void CleanupNetwork(SessionRoutes& routes, bool hadSharedPorts, const std::function<void()>& restoreDnsAsync);
