// The routing side of a VPN-mode session: bypass host and subnet routes, the
// proxy-sharing firewall rule, the tunnel interface, and their undoing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/net/route_record.h"

// What a session remembers of the routes it added; the session object holds one.
struct SessionRoutes {
  std::string physical_gateway_;         // cached physical next hop
  std::string server_bypass_ip_;         // the server address with a bypass host route
  std::vector<std::string> bypass_ips_;  // every further address with a bypass host route
  // The routes this session added itself, and the only ones its clean-up removes.
  std::vector<AddedRoute> added_;
  // The session's running flag: once it is cleared no further bypass command
  // starts. Null: never cleared.
  const std::atomic<bool>* running_ = nullptr;

  bool StopRequested() const { return running_ && !running_->load(); }
};

// Adds the route `destination`/`mask` via `gateway` unless the table already
// holds that very route (someone else's, left alone), and records it in
// `routes.added_` when this call put it there. The route is recorded on disk
// before the add command runs (and dropped from there when the add did not
// take), so that a process that dies holding it leaves what the next start
// needs to remove it. `note`, when not empty, goes to
// the standard error stream with the command line after it.
void AddSessionRoute(SessionRoutes& routes, const std::string& destination, const std::string& mask,
                     const std::string& gateway, const std::string& note = std::string());

// Deletes exactly the recorded routes (destination, mask and next hop alike)
// and drops them from the record on disk.
void DeleteAddedRoutes(const std::vector<AddedRoute>& added);

// Routes one panel-host or direct-domain entry past the tunnel.
void AddHostBypassRoutes(SessionRoutes& routes, const std::string& entry);

// Routes the configured subnets past the tunnel; a subnet the machine already
// reaches on-link (the LAN's own) is skipped.
void AddLanBypassRoutes(SessionRoutes& routes, const std::vector<std::string>& bypassSubnets);

// Re-creates the inbound rule for the shared proxy ports, for `xrayPath` only;
// the add does not start once `running` (when given) is cleared.
void OpenProxySharingFirewall(const std::vector<int32_t>& sharedPorts, const std::filesystem::path& xrayPath,
                              const std::atomic<bool>* running = nullptr);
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

// The session's network clean-up: the routes it added and those a session
// that died without stopping recorded on disk, tunnel routes and address, then `restoreDnsAsync`, then the firewall rule (when ports were
// shared); leaves `routes` empty.
void CleanupNetwork(SessionRoutes& routes, bool hadSharedPorts, const std::function<void()>& restoreDnsAsync);
