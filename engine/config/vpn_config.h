// VPN-mode rewriting of the Xray configuration: loopback listeners, traffic
// statistics, the statistics API and its inbound, the two fixed resolvers and
// the routing rules that send the server, the panel, the direct hosts, the
// blocked applications and the resolvers around the proxy.
//
// Caller: VpnService::InjectXrayConfig hands its configuration (meta members
// already erased) and its meta_ to RewriteVpnXrayConfig, stores
// osDnsServers in os_dns_servers_ and returns the text.
#pragma once

#include <string>
#include <vector>

#include "engine/config/config_meta.h"
#include "engine/config/ports.h"

namespace morvane {

struct VpnXrayRewrite {
  std::string config;                    // the rewritten text
  std::vector<std::string> osDnsServers;  // the configuration's own IPv4 resolvers
  std::string serverAddress;             // what ExtractServerAddress found
};

// The whole text work of VpnService::InjectXrayConfig. Log lines go to `log`,
// diagnostics to the standard error stream.
VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta);
VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta,
                                    const ConfigLogSink& log);

// Puts the system's routing rules in front of the configuration's own.
// False when there is nothing to route or no place to insert the rules.
// A server address that is not a plain host name gets no rule. The first
// rule takes the inbound tagged `apiTag` to the API of that tag ("api"
// unless given; none when empty).
bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts,
                        const std::vector<std::string>& blockedApps, const std::string& apiTag = "api");

// One "direct" rule per host: key "ip" for a dotted IPv4 address, else "domain".
std::string BuildDirectHostRules(const std::vector<std::string>& hosts);
// One "direct" rule per application, by its file name.
std::string BuildProcessDirectRules(const std::vector<std::string>& apps);

// The dotted IPv4 resolvers of the whole "servers" list of the top-level
// "dns" object (strings, and the "address" of server objects), less the
// well-known public ones, without repeats.
std::vector<std::string> ExtractOsDnsServers(const std::string& config);

}  // namespace morvane
