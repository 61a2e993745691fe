#include "engine/config/vpn_config.h"

#include <iostream>
#include <string_view>
#include <unordered_set>

#include "engine/config/api_ports.h"
#include "engine/config/inbounds.h"
#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using scan::npos;

constexpr const char kListenLoopback[] = "\"listen\": \"127.0.0.1\"";
constexpr const char kStatsBlock[] = "\n\"stats\": {},";
constexpr const char kPolicyBlock[] =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
constexpr const char kApiBlock[] = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr const char kResolverArray[] = "[\"8.8.8.8\",\"1.1.1.1\"]";
constexpr const char kResolverMember[] = "\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],";
constexpr const char kDnsObject[] = "{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"}";
constexpr const char kDnsBlock[] =
    "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";
constexpr const char kResolverAndCatchAllRules[] =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n"
    "      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n"
    "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
constexpr const char kRoutingHead[] = "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr const char kRoutingTail[] = "  ]\n},";
constexpr const char kRulesHead[] = "\n  \"rules\": [\n";
constexpr const char kRulesTail[] = "  ],";

// The API inbound and the rule that takes its traffic to the API, for the
// API's tag (a plain word: it goes into the text as it stands).
std::string ApiInbound(std::string_view tag, uint16_t port) {
  return "\n    {\n      \"tag\": \"" + std::string(tag) + "\",\n      \"port\": " + std::to_string(port) +
         ",\n      \"listen\": \"127.0.0.1\",\n      \"protocol\": \"dokodemo-door\",\n"
         "      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
}
std::string ApiRule(std::string_view tag) {
  return "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"" + std::string(tag) +
         "\"],\n      \"outboundTag\": \"" + std::string(tag) + "\"\n    },\n";
}

bool IsPlainTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || scan::IsDigit(c) || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The port of an inserted API inbound: VPN mode's default API port (10086),
// or the next one up that no inbound of the configuration names (Xray could
// not bind both); 0 when every one is named.
uint16_t InsertedApiPort(std::string_view s) {
  return config::FirstUnnamedPort(config::NamedInboundPorts(s), DefaultApiPorts().vpn);
}

std::string DirectRule(const char* key, const std::string& value) {
  return std::string("    {\n      \"type\": \"field\",\n      \"") + key + "\": [\"" + value +
         "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

// `block` (which ends with a comma) right after "{" at `open`; the comma
// goes when the object or array has nothing to follow it.
void InsertFirstIn(std::string& text, size_t open, const std::string& block) {
  if (scan::IsEmptyContainer(text, open)) {
    text.insert(open + 1, block, 0, block.size() - 1);
  } else {
    text.insert(open + 1, block);
  }
}

// The block first in the top-level object (the first "{" outside strings
// and comments).
bool InsertAfterFirstBrace(std::string& text, const std::string& block) {
  size_t open = scan::TopLevelObject(text);
  if (open == npos) return false;
  InsertFirstIn(text, open, block);
  return true;
}

// The "servers" member of the top-level "dns" object: the one the
// configuration's own DNS settings live under, wherever it stands in that
// object. A "dns" that is a protocol, a tag or an outbound's setting is not it.
bool FindDnsServers(std::string_view s, scan::Member* servers) {
  scan::Member dns;
  if (!scan::FindTopLevelMemberNoCase(s, "dns", &dns) || s[dns.value] != '{') return false;
  return scan::FindDirectMember(s, dns.value, "servers", servers);
}

// Room for every block the rewriting inserts, so that a long text is not
// moved to fresh memory once per insertion.
size_t InsertionRoom(const ConfigMeta& meta) {
  size_t room = 4096 + meta.panelHost.size();
  for (const std::string& h : meta.directDomains) room += 128 + h.size();
  for (const std::string& a : meta.blockedApps) room += 128 + a.size();
  return room;
}

// Every inbound's "listen": "[::1]" member becomes the IPv4 loopback one.
std::string ReplaceIpv6LoopbackListen(const std::string& in, size_t room) {
  std::string out;
  out.reserve(in.size() + room);
  size_t copied = 0;
  config::ForEachInbound(in, [&](const config::Inbound& ib) {
    if (ib.listenEnd - ib.listenBegin != 7 || !scan::StartsAt(in, ib.listenBegin, "\"[::1]\"")) return false;
    // The whole member, key included, gives way to the loopback one.
    scan::Member m;
    if (!scan::FindDirectMember(in, ib.open, "listen", &m)) return false;
    out.append(in, copied, m.key - copied);
    out += kListenLoopback;
    copied = m.valueEnd;
    return false;
  });
  out.append(in, copied, npos);
  return out;
}

// Xray's DNS goes to the two resolvers. The configuration's own top-level
// "dns" member is changed in place, never joined by a second one (Xray
// would merge the two, and the user's list would win): its server list is
// replaced, or given to a dns object without one, and a dns value that is
// no object becomes the whole DNS object. Without a dns member the DNS
// block goes first in the top-level object.
bool RewriteDnsServers(std::string& out) {
  scan::Member dns;
  if (!scan::FindTopLevelMemberNoCase(out, "dns", &dns)) return InsertAfterFirstBrace(out, kDnsBlock);
  if (out[dns.value] != '{') {
    out.replace(dns.value, dns.valueEnd - dns.value, kDnsObject);
    return true;
  }
  scan::Member v;
  if (scan::FindDirectMember(out, dns.value, "servers", &v)) {
    out.replace(v.value, v.valueEnd - v.value, kResolverArray);
    return true;
  }
  InsertFirstIn(out, dns.value, kResolverMember);
  return true;
}

}  // namespace

std::string BuildDirectHostRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& h : hosts) {
    if (h.empty()) continue;
    rules += DirectRule(scan::IsDottedIpv4(h) ? "ip" : "domain", h);
  }
  return rules;
}

std::string BuildProcessDirectRules(const std::vector<std::string>& apps) {
  std::string rules;
  for (const std::string& app : apps) {
    if (app.empty()) continue;
    size_t sep = app.find_last_of("\\/");
    std::string name = sep == npos ? app : app.substr(sep + 1);
    if (!name.empty()) rules += DirectRule("process", name);
  }
  return rules;
}

bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts,
                        const std::vector<std::string>& blockedApps, const std::string& apiTag) {
  // The value goes into the text unescaped: only a plain host name may.
  std::string server = serverAddress;
  if (!server.empty() && !IsSafeHostName(server)) {
    std::cerr << "VPN Service: Server address is not a plain host name; no direct rule for it"
              << std::endl;
    server.clear();
  }
  if (server.empty() && directHosts.empty() && blockedApps.empty()) return false;

  std::string rules = apiTag.empty() ? std::string() : ApiRule(apiTag);
  if (!server.empty()) rules += DirectRule(scan::IsDottedIpv4(server) ? "ip" : "domain", server);
  rules += BuildDirectHostRules(directHosts);
  rules += BuildProcessDirectRules(blockedApps);
  rules += kResolverAndCatchAllRules;
  std::string lastRules = rules;
  lastRules.erase(lastRules.rfind(','), 1);

  // The top-level "routing" object and its own "rules" array.
  scan::Member routing;
  if (!scan::FindTopLevelMemberNoCase(config, "routing", &routing)) {
    return InsertAfterFirstBrace(config, kRoutingHead + lastRules + kRoutingTail);
  }
  if (config[routing.value] != '{') return false;
  scan::Member list;
  if (scan::FindDirectMember(config, routing.value, "rules", &list)) {
    if (config[list.value] != '[') return false;
    bool empty = scan::IsEmptyContainer(config, list.value);
    config.insert(list.value + 1, "\n" + (empty ? lastRules : rules));
    return true;
  }
  InsertFirstIn(config, routing.value, kRulesHead + lastRules + kRulesTail);
  return true;
}

std::vector<std::string> ExtractOsDnsServers(const std::string& config) {
  std::vector<std::string> servers;
  const std::string_view s(config);
  scan::Member m;
  if (!FindDnsServers(s, &m) || s[m.value] != '[') return servers;
  std::unordered_set<std::string_view> seen;  // one look-up per address, however long the list

  // Every element of the whole list: a server written as a string, or an
  // object's own "address" (its "domains" and "expectIPs" lists are no
  // servers).
  scan::ForEachElement(s, m.value, [&](size_t b, size_t e) {
    std::string_view inner;
    if (s[b] == '{') {
      scan::Member address;
      if (!scan::FindDirectMember(s, b, "address", &address) ||
          !scan::StringInner(s, address.value, address.valueEnd, &inner)) {
        return false;
      }
    } else if (!scan::StringInner(s, b, e, &inner)) {
      return false;
    }
    if (!scan::IsDottedIpv4(inner)) return false;
    bool known = inner == "8.8.8.8" || inner == "1.1.1.1" || inner == "8.8.4.4" || inner == "1.0.0.1";
    if (!known && seen.insert(inner).second) servers.emplace_back(inner);
    return false;
  });
  return servers;
}

VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta,
                                    const ConfigLogSink& log) {
  VpnXrayRewrite r;
  r.osDnsServers = ExtractOsDnsServers(config);
  r.serverAddress = ExtractServerAddress(config);

  std::string out = ReplaceIpv6LoopbackListen(config, InsertionRoom(meta));
  // Xray's decoder matches member names in any case: a "Stats" of the
  // user's is the member, and a second one would be merged with it.
  scan::Member m;
  if (scan::Find(out, "\"stats\"") == npos && !scan::FindTopLevelMemberNoCase(out, "stats", &m)) {
    InsertAfterFirstBrace(out, kStatsBlock);
  }
  if (scan::Find(out, "\"policy\"") == npos && !scan::FindTopLevelMemberNoCase(out, "policy", &m)) {
    InsertAfterFirstBrace(out, kPolicyBlock);
  }
  // The statistics API: the configuration's own top-level "api" member, or
  // the system's (a rule or a gRPC service named "api" is no API). The
  // system's goes in only when no inbound or outbound of the configuration
  // carries its tag: Xray would take the two for one. An API with a listen
  // address of its own is served there, and needs no inbound and no rule.
  std::string apiTag;  // the tag routed to the API; empty: no rule
  bool apiInbound = false;  // an inbound for it is to be added
  scan::Member api;
  if (scan::FindTopLevelMemberNoCase(out, "api", &api)) {
    const std::string_view tag = config::ApiInboundTag(out);
    if (IsPlainTag(tag)) {
      apiTag = std::string(tag);
      apiInbound = !config::ListHasTag(out, "inbounds", tag) && !config::ListHasTag(out, "outbounds", tag);
    }
  } else if (!config::ListHasTag(out, "inbounds", "api") && !config::ListHasTag(out, "outbounds", "api")) {
    InsertAfterFirstBrace(out, kApiBlock);
    apiTag = "api";
    apiInbound = true;
  } else {
    log("WARNING: an inbound or outbound of the configuration is tagged api; no statistics API added");
  }

  if (RewriteDnsServers(out)) {
    log(std::string("Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=") +
        (r.osDnsServers.empty() ? std::string("Quad9") : r.osDnsServers.front()));
  }

  std::vector<std::string> directHosts;
  if (!meta.panelHost.empty()) directHosts.push_back(meta.panelHost);
  directHosts.insert(directHosts.end(), meta.directDomains.begin(), meta.directDomains.end());
  if (InjectRoutingRules(out, r.serverAddress, directHosts, meta.blockedApps, apiTag)) {
    std::cerr << "VPN Service: Added routing rules - VPN server (" << r.serverAddress
              << ") + app panel -> direct, all other -> proxy" << std::endl;
    if (!meta.blockedApps.empty()) {
      log("Xray process bypass rules: " + std::to_string(meta.blockedApps.size()));
    }
    log("Xray routing rules injected (api/stats + bypass)");
  } else {
    log("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  // The API inbound, unless an inbound carries the API's tag already (a
  // dokodemo-door inbound of the user's, a DNS forwarder say, is none), on
  // a port no inbound of the configuration names.
  if (apiInbound) {
    const size_t b = config::InboundsArray(out);
    const uint16_t port = InsertedApiPort(out);
    if (b != npos && port != 0) InsertFirstIn(out, b, ApiInbound(apiTag, port));
  }
  r.config = std::move(out);
  return r;
}

}  // namespace morvane
