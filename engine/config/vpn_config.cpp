#include "engine/config/vpn_config.h"

#include <iostream>
#include <string_view>
#include <unordered_set>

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
constexpr const char kDnsBlock[] =
    "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";
constexpr const char kApiInbound[] =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
constexpr const char kApiRule[] =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n"
    "    },\n";
constexpr const char kResolverAndCatchAllRules[] =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n"
    "      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n"
    "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
constexpr const char kRoutingHead[] = "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr const char kRoutingTail[] = "  ]\n},";
constexpr const char kRulesHead[] = "\n  \"rules\": [\n";
constexpr const char kRulesTail[] = "  ],";

// \d{1,3}(\.\d{1,3}){3}, the whole text.
bool IsDottedIpv4(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < s.size() && i - start < 3 && scan::IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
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

// The "servers" member of the top-level "dns" object and the "dns" key: the
// one the configuration's own DNS settings live under. A "dns" that is a
// protocol, a tag or an outbound's setting is not it.
bool FindDnsServers(std::string_view s, size_t* dnsKey, scan::Member* servers) {
  scan::Member dns;
  if (!scan::FindTopLevelMember(s, "dns", &dns) || s[dns.value] != '{') return false;
  if (!scan::FindDirectMember(s, dns.value, "servers", servers)) return false;
  *dnsKey = dns.key;
  return true;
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

bool RewriteDnsServers(std::string& out) {
  size_t d = 0;
  scan::Member v;
  if (FindDnsServers(out, &d, &v) && v.key < d + 2000 && out[v.value] == '[' && v.value < v.key + 64) {
    out.replace(v.value, v.valueEnd - v.value, kResolverArray);
    return true;
  }
  return InsertAfterFirstBrace(out, kDnsBlock);
}

}  // namespace

std::string BuildDirectHostRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& h : hosts) {
    if (h.empty()) continue;
    rules += DirectRule(IsDottedIpv4(h) ? "ip" : "domain", h);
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
                        const std::vector<std::string>& blockedApps) {
  // The value goes into the text unescaped: only a plain host name may.
  std::string server = serverAddress;
  if (!server.empty() && !IsSafeHostName(server)) {
    std::cerr << "VPN Service: Server address is not a plain host name; no direct rule for it"
              << std::endl;
    server.clear();
  }
  if (server.empty() && directHosts.empty() && blockedApps.empty()) return false;

  std::string rules = kApiRule;
  if (!server.empty()) rules += DirectRule(IsDottedIpv4(server) ? "ip" : "domain", server);
  rules += BuildDirectHostRules(directHosts);
  rules += BuildProcessDirectRules(blockedApps);
  rules += kResolverAndCatchAllRules;
  std::string lastRules = rules;
  lastRules.erase(lastRules.rfind(','), 1);

  // The top-level "routing" object and its own "rules" array.
  scan::Member routing;
  if (!scan::FindTopLevelMember(config, "routing", &routing)) {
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
  size_t d = 0;
  scan::Member m;
  if (!FindDnsServers(s, &d, &m) || m.key > d + 800) return servers;
  const size_t b = m.value;
  if (s[b] != '[') return servers;
  size_t e = s.find(']', b);
  if (e == npos) return servers;
  const std::string_view body = s.substr(b, e - b);
  std::unordered_set<std::string_view> seen;  // one look-up per address, however long the list

  size_t i = body.find('"');
  while (i != npos) {
    size_t close = body.find('"', i + 1);
    if (close == npos) break;
    std::string_view inner = body.substr(i + 1, close - i - 1);
    if (!IsDottedIpv4(inner)) {
      i = close;  // this quote may open the next candidate
      continue;
    }
    bool known = inner == "8.8.8.8" || inner == "1.1.1.1" || inner == "8.8.4.4" || inner == "1.0.0.1";
    if (!known && seen.insert(inner).second) servers.emplace_back(inner);
    i = body.find('"', close + 1);
  }
  return servers;
}

VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta,
                                    const ConfigLogSink& log) {
  VpnXrayRewrite r;
  r.osDnsServers = ExtractOsDnsServers(config);
  r.serverAddress = ExtractServerAddress(config);

  std::string out = ReplaceIpv6LoopbackListen(config, InsertionRoom(meta));
  if (scan::Find(out, "\"stats\"") == npos) InsertAfterFirstBrace(out, kStatsBlock);
  if (scan::Find(out, "\"policy\"") == npos) InsertAfterFirstBrace(out, kPolicyBlock);
  if (scan::Find(out, "\"api\"") == npos) InsertAfterFirstBrace(out, kApiBlock);

  if (RewriteDnsServers(out)) {
    log(std::string("Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=") +
        (r.osDnsServers.empty() ? std::string("Quad9") : r.osDnsServers.front()));
  }

  std::vector<std::string> directHosts;
  if (!meta.panelHost.empty()) directHosts.push_back(meta.panelHost);
  directHosts.insert(directHosts.end(), meta.directDomains.begin(), meta.directDomains.end());
  if (InjectRoutingRules(out, r.serverAddress, directHosts, meta.blockedApps)) {
    std::cerr << "VPN Service: Added routing rules - VPN server (" << r.serverAddress
              << ") + app panel -> direct, all other -> proxy" << std::endl;
    if (!meta.blockedApps.empty()) {
      log("Xray process bypass rules: " + std::to_string(meta.blockedApps.size()));
    }
    log("Xray routing rules injected (api/stats + bypass)");
  } else {
    log("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  if (scan::Find(out, "dokodemo-door") == npos) {
    size_t b = config::InboundsArray(out);
    if (b != npos) InsertFirstIn(out, b, kApiInbound);
  }
  r.config = std::move(out);
  return r;
}

}  // namespace morvane
